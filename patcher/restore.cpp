// --restore: puts back the system area an install backed up (every byte in
// front of the data partition), from a backup folder with its manifest.
//
// Nothing is written before every check has passed: the manifest is whole,
// the file holds exactly the bytes its checksum names, and the disk is the
// iPod the backup came from (size, sector size, data partition).  Sector zero
// is written last, so a restore cut short leaves the table it found and can
// simply be run again; then everything is read back and compared.  The data
// partition is never written.
#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "formats/sector_zero.h"
#include "formats/sha256.h"
#include "formats/system_area_manifest.h"
#include "patcher/firmware_directory.h"
#include "patcher/input_file.h"
#include "patcher/restore.h"
#include "patcher/write_bounds.h"
#include "platform/block_disks.h"
#include "platform/files.h"
#include "platform/partition_rescan.h"

namespace {

// Half of the transfer buffer holds the backup's bytes, the other half the
// disk's, so that sectors already equal are not written again.
constexpr uint64_t kChunk = BUFFER_SIZE / 2;

using formats::SystemAreaManifest;

void refuse(const std::string& why) {
    std::fprintf(stderr, "[ERR]  Refusing to restore: %s.\n", why.c_str());
}

std::string folder_file(const char* folder, const char* name) {
    std::string path = folder;
    if (path.empty() || path.back() != '/') path += '/';
    return path + name;
}

// The manifest's text, or empty with the reason in `problem`.
std::string read_manifest_text(const std::string& path, std::string& problem) {
    platform::FileHandle fd = platform::open_file(path, platform::FileMode::read, true);
    if (fd == platform::kInvalidFileHandle) {
        problem = "cannot open " + path + ": " + platform::error_text(platform::last_error());
        problem.pop_back();  // the system's text ends in a line end
        return {};
    }
    image_io::FileCloser closer(fd);
    std::string text(formats::kManifestMaxBytes + 1, '\0');
    const int64_t got = platform::read_file(fd, text.data(), text.size());
    if (got <= 0) {
        problem = "cannot read " + path;
        return {};
    }
    text.resize(static_cast<size_t>(got));
    return text;
}

// The serial the system gives for the disk; empty for an image file or a
// disk without one.
std::string disk_serial(const ipod_device* ipod) {
    std::optional<platform::BlockDiskFacts> facts = platform::describe_block_disk(ipod->disk.drive.path);
    return facts ? formats::manifest_field(facts->serial) : std::string();
}

}  // namespace

std::string serial_refusal(const std::string& backup_serial, const std::string& disk_serial,
                           const std::string& folder, const std::string& disk_name) {
    // Only two known serials can differ; otherwise size, sectors and the
    // data partition stay the test.
    if (backup_serial.empty() || disk_serial.empty() || backup_serial == disk_serial) return {};
    return "the backup in " + folder + " is of the disk with serial " + backup_serial + "; " + disk_name +
           " has serial " + disk_serial;
}

namespace {

// The present disk must be the one the backup came from.
bool same_disk(ipod_device* ipod, const SystemAreaManifest& m, const char* folder) {
    const int64_t disk_bytes = platform::drive_size(ipod->disk.handle);
    const partition_info& data = ipod->partitions[1];
    std::string why;
    if (static_cast<uint64_t>(ipod->disk.sector_size) != m.sector_size)
        why = "the backup in " + std::string(folder) + " is of a disk with " + std::to_string(m.sector_size) +
              "-byte sectors; " + ipod->disk.name() + " has " + std::to_string(ipod->disk.sector_size) +
              "-byte sectors";
    else if (disk_bytes < 0 || static_cast<uint64_t>(disk_bytes) != m.disk_bytes)
        why = "the backup in " + std::string(folder) + " is of a disk of " + std::to_string(m.disk_bytes) +
              " bytes; " + ipod->disk.name() + " holds " + std::to_string(disk_bytes) + " bytes";
    else if (ipod->is_macpod || data.start != m.data_first_sector || data.size != m.data_sectors)
        why = "the backup in " + std::string(folder) + " is of another iPod: its data partition begins at sector " +
              std::to_string(m.data_first_sector) + " and is " + std::to_string(m.data_sectors) +
              " sectors long; on " + ipod->disk.name() + " it begins at sector " + std::to_string(data.start) +
              " and is " + std::to_string(data.size) + " sectors long";
    if (why.empty()) why = serial_refusal(m.disk_serial, disk_serial(ipod), folder, ipod->disk.name());
    if (why.empty()) return true;
    refuse(why);
    return false;
}

// Reads exactly `count` bytes of the backup file.
bool read_backup(platform::FileHandle fd, void* buffer, uint64_t count) {
    return platform::read_file(fd, buffer, static_cast<size_t>(count)) == static_cast<int64_t>(count);
}

// Digests the whole backup file; false (reported) when it is not what the
// manifest names.  Keeps its sector zero, which must carry the data partition
// the manifest names.
bool check_backup_file(ipod_device* ipod, platform::FileHandle fd, const std::string& path,
                       const SystemAreaManifest& m, std::vector<uint8_t>& sector_zero) {
    if (!platform::is_regular(fd) || platform::file_size(fd) != static_cast<int64_t>(m.file_bytes)) {
        refuse(path + " is not a file of " + std::to_string(m.file_bytes) + " bytes, as the manifest says");
        return false;
    }
    formats::Sha256 sha;
    for (uint64_t done = 0; done < m.file_bytes;) {
        const uint64_t count = std::min(kChunk, m.file_bytes - done);
        if (!read_backup(fd, sector_buffer(ipod), count)) {
            refuse("cannot read " + path);
            return false;
        }
        if (done == 0) sector_zero.assign(sector_buffer(ipod), sector_buffer(ipod) + m.sector_size);
        sha.update(sector_buffer(ipod), static_cast<size_t>(count));
        done += count;
    }
    if (sha.finish_hex() != m.file_sha256) {
        refuse(path + " was changed: its checksum does not match the manifest's");
        return false;
    }
    // Written back, any other data-partition entry would move the music.
    const formats::sector_zero::DataSpan data = formats::sector_zero::spliced_data_span(sector_zero.data());
    if (data.first_sector != m.data_first_sector || data.sector_count != m.data_sectors) {
        refuse("the sector zero in " + path + " does not hold the data partition its manifest names");
        return false;
    }
    return true;
}

// Writes `count` bytes from the buffer at `offset` unless the disk holds them
// already.  `disk_copy` has room for `count` bytes.
int put_back(ipod_device* ipod, uint64_t offset, const uint8_t* bytes, uint8_t* disk_copy, uint64_t count,
             uint64_t area_end) {
    if (ipod_seek(&ipod->disk, static_cast<int64_t>(offset)) < 0 ||
        ipod_read(&ipod->disk, disk_copy, static_cast<int64_t>(count)) != static_cast<int>(count)) {
        std::fprintf(stderr, "[ERR]  Cannot read the disk at byte %" PRIu64 ".\n", offset);
        return -1;
    }
    if (std::memcmp(bytes, disk_copy, static_cast<size_t>(count)) == 0) return 0;
    if (check_inside_system_area(ipod, offset, count, area_end, "the system area") < 0) return -1;
    if (ipod_seek(&ipod->disk, static_cast<int64_t>(offset)) < 0 ||
        ipod_write(&ipod->disk, bytes, static_cast<int64_t>(count)) != static_cast<int>(count)) {
        std::fprintf(stderr, "[ERR]  Cannot write the disk at byte %" PRIu64 ".\n", offset);
        return -1;
    }
    return 0;
}

// Every sector behind sector zero, then sector zero.  The file is digested
// again on the way: a file changed since it was checked stops the restore
// before sector zero.
int write_area(ipod_device* ipod, platform::FileHandle fd, const SystemAreaManifest& m,
               const std::vector<uint8_t>& sector_zero) {
    uint8_t* const bytes = sector_buffer(ipod);
    uint8_t* const disk_copy = sector_buffer(ipod) + kChunk;
    formats::Sha256 sha;
    sha.update(sector_zero.data(), sector_zero.size());
    if (!platform::seek_file(fd, static_cast<int64_t>(m.sector_size))) return -1;
    for (uint64_t done = m.sector_size; done < m.file_bytes;) {
        const uint64_t count = std::min(kChunk, m.file_bytes - done);
        if (!read_backup(fd, bytes, count)) {
            std::fprintf(stderr, "[ERR]  Cannot read the backup file at byte %" PRIu64 ".\n", done);
            return -1;
        }
        sha.update(bytes, static_cast<size_t>(count));
        if (put_back(ipod, done, bytes, disk_copy, count, m.file_bytes) < 0) return -1;
        done += count;
    }
    if (sha.finish_hex() != m.file_sha256) {
        std::fprintf(stderr, "[ERR]  The backup file changed while it was being restored; sector zero was not "
                             "written.\n");
        return -1;
    }
    std::memcpy(bytes, sector_zero.data(), sector_zero.size());
    return put_back(ipod, 0, bytes, disk_copy, sector_zero.size(), m.file_bytes);
}

// The whole system area read back from the disk must digest as the backup.
int read_back(ipod_device* ipod, const SystemAreaManifest& m) {
    formats::Sha256 sha;
    if (ipod_seek(&ipod->disk, 0) < 0) return -1;
    for (uint64_t done = 0; done < m.file_bytes;) {
        const uint64_t count = std::min(kChunk, m.file_bytes - done);
        if (ipod_read(&ipod->disk, sector_buffer(ipod), static_cast<int64_t>(count)) != static_cast<int>(count)) {
            std::fprintf(stderr, "[ERR]  Cannot read back the disk at byte %" PRIu64 ".\n", done);
            return -1;
        }
        sha.update(sector_buffer(ipod), static_cast<size_t>(count));
        done += count;
    }
    if (sha.finish_hex() == m.file_sha256) return 0;
    std::fprintf(stderr, "[ERR]  The system area does not read back as the backup holds it.\n");
    return -1;
}

}  // namespace

int restore_system_area(ipod_device* ipod, const char* folder) {
    if (!sector_buffer(ipod)) return -1;
    const std::string manifest_path = folder_file(folder, formats::kManifestFileName);
    std::string problem;
    const std::string text = read_manifest_text(manifest_path, problem);
    SystemAreaManifest manifest;
    if (problem.empty()) problem = formats::parse_manifest(text, manifest);
    if (!problem.empty()) {
        refuse(problem + " (" + manifest_path + ")");
        return -1;
    }
    if (!same_disk(ipod, manifest, folder)) return -1;

    const std::string file_path = folder_file(folder, formats::kSystemAreaFileName);
    platform::FileHandle fd = platform::open_file(file_path, platform::FileMode::read, true);
    if (fd == platform::kInvalidFileHandle) {
        std::string reason = platform::error_text(platform::last_error());
        reason.pop_back();
        refuse("cannot open " + file_path + ": " + reason);
        return -1;
    }
    image_io::FileCloser closer(fd);
    std::vector<uint8_t> sector_zero;
    if (!check_backup_file(ipod, fd, file_path, manifest, sector_zero)) return -1;

    std::fprintf(stderr, "[INFO] Restoring the system area (%" PRIu64 " bytes, sectors 0 to %" PRIu64
                         ") from %s\n",
                 manifest.file_bytes, manifest.data_first_sector - 1, folder);
    if (write_area(ipod, fd, manifest, sector_zero) < 0 || read_back(ipod, manifest) < 0) return -1;
    // Best effort: the kernel shows the restored partitions at once.
    platform::reread_partition_table(ipod->disk.handle);
    return 0;
}
