// The raw transfers between files and the iPod's disk.  Both ends are opened
// for the transfer only, held exclusively, and closed on every way out; the
// device is written without the page cache, so every position and length on
// it is a whole number of 2048-byte sectors.  Sector zero is written
// synchronously: it is on the disk before the boot loader's step begins.  The
// root image is streamed without waiting for each write and made durable by
// one flush at its end; the final check (CheckInstall) reads it back, once,
// after the install's last write.  An image shorter than the Linux partition
// is followed by zeros to its end, so that no byte of an earlier system stays
// behind and the final check covers the whole partition.  The window's
// messages are handled after every chunk.
#include <algorithm>
#include <cstring>

#include "installer/appended_images.h"
#include "installer/build_config.h"
#include "installer/device_io.h"
#include "installer/engine_internal.h"
#include "installer/install_checks.h"
#include "installer/install_steps.h"
#include "installer/payload_set.h"
#include "formats/sector_zero.h"
#include "platform/partition_rescan.h"

namespace installer {

using namespace formats::sector_zero;  // the iPod's sector zero and the installed layout
namespace {

constexpr size_t kSectorChunk = kIpodSectorSize;
// The root image goes in chunks of 512 KiB: few enough commands that a USB
// disk's cost per command does not count, short enough (some 25 ms on a
// 20 MB/s disk) that the window is served many times a second.
constexpr size_t kRootChunk = 512 * 1024;

// Where the image's bytes come from, for a message.
std::string source_name(const RootImageSource& image) {
    return image.from_set ? "the payload set's copy" : "the installer's file";
}

Outcome open_template_source(const std::string& path, LockedFile& source, const uint8_t* prepared) {
    if (!source.open(path, platform::FileMode::read))
        return "cannot open the new sector zero " + path + ": " + SystemReason();
    TransferBuffer bytes(kSectorChunk);
    if (!bytes || !source.read_at(0, bytes.data(), kSectorChunk))
        return "cannot read the new sector zero " + path + ": " + SystemReason();
    if (std::memcmp(bytes.data(), prepared, kSectorChunk) != 0)
        return "the new sector zero changed after it was checked";
    return {};
}

// After a failed write of sector zero: what the iPod's sector zero holds now,
// read back through the same handle, and where the music partition is.
IpodState sector_zero_state(const InstallSession& session, LockedDrive& drive, const PreparedSector& prepared) {
    using SectorZero = IpodState::SectorZero;
    IpodState ipod = session.ipod;
    ipod.sector_zero_read_back = true;
    ipod.data_first_sector = le32_at(prepared.previous.data(), kSpliceOffset);
    ipod.data_sectors = le32_at(prepared.previous.data(), kSpliceOffset + 4);
    TransferBuffer present(kSectorChunk);
    if (!present || !drive.read_at(0, present.data(), kSectorChunk)) {
        ipod.sector_zero = SectorZero::unreadable;
        ipod.read_back_problem = SystemReason().text;
    } else if (std::memcmp(present.data(), prepared.bytes.data(), kSectorChunk) == 0) {
        ipod.sector_zero = SectorZero::new_table;
    } else if (std::memcmp(present.data(), prepared.previous.data(), kSectorChunk) == 0) {
        ipod.sector_zero = SectorZero::old_table;
    } else {
        ipod.sector_zero = SectorZero::neither;
    }
    return ipod;
}

// Everything before the write itself: what to write, the backup made, and
// the disk still the one that was checked.
Outcome ready_to_write(InstallSession& session, const IpodDrive& ipod, LockedDrive& drive, LockedFile& source) {
    const uint8_t* prepared = PreparedSectorZero(session, ipod);
    if (!prepared) return "the new sector zero has not been prepared and checked for " + ipod.name;
    // The one way back to the iPod as it is: kept before its first byte changes.
    if (session.backup_folder.empty()) return "the iPod's system area has not been backed up";
    const std::string source_path = session.TemplatePath;
    if (GetFileLength(source_path) != static_cast<long long>(kSectorChunk))
        return "the new sector zero " + source_path + " is not 2048 bytes long";
    if (Outcome why = drive.open(ipod, platform::DiskAccess::read_write); !why.empty()) return why;
    if (Outcome why = open_template_source(source_path, source, prepared); !why.empty()) return why;
    return CheckSameDisk(drive, ipod.name, prepared);
}

// Sector zero, the one write of 2048 bytes at the start of the disk.
std::optional<InstallFailure> write_sector_zero(InstallSession& session, const IpodDrive& ipod) {
    constexpr InstallStep step = InstallStep::WriteImageToDevice;
    LockedDrive drive;
    LockedFile source;
    if (Outcome why = ready_to_write(session, ipod, drive, source); !why.empty())
        return FailureOf(session, step, why);
    TransferBuffer sector(kSectorChunk);
    if (!sector || !source.read_at(0, sector.data(), kSectorChunk))
        return FailureOf(session, step, std::string("cannot read ") + session.TemplatePath + ": " + SystemReason());
    if (!drive.write_at(0, sector.data(), kSectorChunk)) {
        InstallFailure failure =
            FailureOf(session, step, "writing the new sector zero to " + ipod.name + " failed: " + SystemReason());
        failure.ipod = sector_zero_state(session, drive, *session.prepared);
        return failure;
    }
    PumpMessages(session);
    session.ipod.sector_zero = IpodState::SectorZero::new_table;
    return std::nullopt;
}

Outcome open_root_device(LockedDrive& drive, const IpodDrive& ipod) {
    if (Outcome why = drive.open(ipod, platform::DiskAccess::read_write_deferred); !why.empty()) return why;
    if (Outcome why = CheckGeometry(drive, ipod.name); !why.empty()) return why;
    if (static_cast<uint64_t>(platform::drive_size(drive.handle())) < kLinuxPartitionEnd)
        return ipod.name + " ends before the end of the Linux partition";
    TransferBuffer sector(kSectorChunk);
    if (!sector || !drive.read_at(0, sector.data(), kSectorChunk))
        return "cannot read the sector zero of " + ipod.name + ": " + SystemReason();
    return CheckLinuxPartition(sector.data());
}

// The root image's failure: the step's words, the Linux partition as the
// transfer left it.
InstallFailure root_image_failure(const InstallSession& session, const Outcome& why,
                                  IpodState::LinuxPartition linux_partition, uint64_t written = 0) {
    InstallFailure failure = FailureOf(session, InstallStep::WriteRootImage, why);
    failure.ipod.linux_partition = linux_partition;
    failure.ipod.root_image_bytes = written;
    return failure;
}

using Linux = IpodState::LinuxPartition;

// How many bytes of the Linux partition the write covers: the whole
// partition, the image and the zeros behind it.
uint64_t written_length(const ImageRange& range) { return std::max<uint64_t>(range.length(), kLinuxPartitionBytes); }

// Fills `want` bytes of `chunk` with what belongs at `done` bytes into the
// Linux partition: the image's next bytes (read on from the source's
// position), and zeros past its end.
bool fill_chunk(LockedFile& source, const ImageRange& range, uint64_t done, uint8_t* chunk, size_t want) {
    const size_t from_image =
        done >= range.length() ? 0 : static_cast<size_t>(std::min<uint64_t>(want, range.length() - done));
    if (from_image > 0 && !MovedAll(platform::read_file(source.handle(), chunk, from_image), from_image)) return false;
    std::memset(chunk + from_image, 0, want - from_image);
    return true;
}

// Streams the image into the Linux partition, one chunk at a time: the image
// is never held in memory as a whole.  The writes do not wait for the disk one
// by one; the flush at the end makes them durable.
std::optional<InstallFailure> stream_image(const InstallSession& session, LockedFile& source, LockedDrive& drive,
                                          const RootImageSource& image, const std::string& devicePath,
                                          TransferBuffer& chunk) {
    const ImageRange& range = image.range;
    if (!platform::seek_file(source.handle(), static_cast<int64_t>(range.start)) ||
        !platform::seek_drive(drive.handle(), static_cast<int64_t>(kLinuxPartitionOffset)))
        return root_image_failure(session, "cannot position the transfer: " + SystemReason(), Linux::untouched);
    const uint64_t total = written_length(range);
    for (uint64_t done = 0; done < total;) {
        const size_t want = static_cast<size_t>(std::min<uint64_t>(kRootChunk, total - done));
        const uint64_t device_at = kLinuxPartitionOffset + done;
        if (!fill_chunk(source, range, done, chunk.data(), want))
            return root_image_failure(session,
                                      "cannot read the root image from " + source_name(image) + " at byte " +
                                          WithCommas(range.start + done) + ": " + SystemReason(),
                                      Linux::partial, done);
        if (!MovedAll(platform::write_drive(drive.handle(), chunk.data(), want), want))
            return root_image_failure(session,
                                      "writing the root image to " + devicePath + " failed at byte " +
                                          WithCommas(device_at) + ": " + SystemReason(),
                                      Linux::partial, done);
        PumpMessages(session);
        done += want;
        ReportProgress(session, done, total);
    }
    if (!platform::flush_drive(drive.handle()))
        return root_image_failure(
            session, "writing the root image to " + devicePath + " failed when the disk was asked to keep it: " +
                         SystemReason(),
            Linux::unconfirmed);
    return std::nullopt;
}

// Best effort, so that the new Linux partition shows at once.  Asked under
// the disk's lock, which waits for the device manager's probe of the write
// just made: the kernel refuses while a partition is open elsewhere.
void reread_partition_table(const IpodDrive& ipod) {
    platform::DiskHandle handle = platform::open_drive(ipod, platform::DiskAccess::read_only);
    if (handle == platform::kInvalidDiskHandle) return;
    if (platform::lock_drive(handle)) platform::reread_partition_table(handle);
    platform::close_drive(handle);
}

// Everything before the first write: the image, and the disk to take it.
// The set's copy was checked when the set was loaded; the image the
// installer carries is checked here.
Outcome ready_for_root_image(const InstallSession& session, int kind, RootImageSource& image, const IpodDrive& ipod,
                             LockedDrive& drive, LockedFile& source) {
    if (Outcome why = LocateRootImage(session, kind, image); !why.empty()) return why;
    const ImageRange& range = image.range;
    if (range.length() == 0) return {};  // no image of this kind: nothing to write
    if (range.length() > kLinuxPartitionBytes || range.length() % kIpodSectorSize != 0)
        return "the root image is " + WithCommas(range.length()) + " bytes; the Linux partition takes whole "
               "sectors up to " + WithCommas(kLinuxPartitionBytes);
    if (!image.from_set)
        if (Outcome why = CheckExt2Image(image.path, range); !why.empty()) return why;
    if (Outcome why = open_root_device(drive, ipod); !why.empty()) return why;
    if (!source.open(image.path, platform::FileMode::read, true))
        return "cannot open " + image.path + ": " + SystemReason();
    if (static_cast<uint64_t>(platform::file_size(source.handle())) < range.end)
        return "the root image in " + image.path + " is shorter than it was when it was checked";
    return {};
}

std::optional<InstallFailure> write_root_image(InstallSession& session, int kind, const IpodDrive& ipod) {
    RootImageSource image;
    LockedDrive drive;
    LockedFile source;
    if (Outcome why = ready_for_root_image(session, kind, image, ipod, drive, source); !why.empty())
        return root_image_failure(session, why, Linux::untouched);
    const ImageRange& range = image.range;
    if (range.length() == 0) return std::nullopt;
    TransferBuffer chunk(kRootChunk);
    if (!chunk) return root_image_failure(session, "no memory for the transfer", Linux::untouched);
    if (auto failure = stream_image(session, source, drive, image, ipod.name, chunk)) return failure;
    drive.close();
    reread_partition_table(ipod);
    session.ipod.linux_partition = Linux::written;
    return std::nullopt;
}

}  // namespace

// A disk that cannot be opened says why in its own words (a mounted
// partition as a mounted partition); a failure of the copy itself says that
// sector zero could not be backed up.
Outcome CopySectorZeroToBackup(InstallSession& session, const IpodDrive& ipod) {
    const char* backup_path = session.BackupPath;
    if (!backup_path[0]) return "the temporary files have not been made";
    LockedDrive drive;
    if (Outcome why = drive.open(ipod, platform::DiskAccess::read_only); !why.empty()) return why;
    const std::string cannot_back_up = "the sector zero of " + ipod.name + " could not be backed up: ";
    // The placeholder of this name is replaced by a file created anew.
    platform::remove_file(backup_path);
    LockedFile backup;
    if (!backup.open(backup_path, platform::FileMode::create_new))
        return cannot_back_up + "cannot create " + backup_path + ": " + SystemReason();
    TransferBuffer chunk(kSectorChunk);
    if (!chunk || !drive.read_at(0, chunk.data(), kSectorChunk))
        return cannot_back_up + "cannot read its first 2048 bytes: " + SystemReason();
    if (!backup.write_all(chunk.data(), kSectorChunk))
        return cannot_back_up + "cannot write " + backup_path + ": " + SystemReason();
    PumpMessages(session);
    return {};
}

}  // namespace installer

using namespace installer;

long long GetFileLength(const std::string& path) { return platform::file_length(path); }

int BackupSectorZero(InstallSession& session, const IpodDrive& ipod) {
    ClearFailure(session);
    return Report(session, InstallStep::PrepareSectorZero, CopySectorZeroToBackup(session, ipod));
}

int WriteImageToDevice(InstallSession& session, const IpodDrive& ipod) {
    ClearFailure(session);
    return Report(session, write_sector_zero(session, ipod));
}

int WriteRootImage(InstallSession& session, int kind, const IpodDrive& ipod) {
    ClearFailure(session);
    return Report(session, write_root_image(session, kind, ipod));
}
