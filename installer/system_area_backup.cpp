#include "installer/system_area_backup.h"

#include "installer/device_io.h"
#include "installer/engine_internal.h"
#include "installer/install_steps.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <future>
#include <map>
#include <optional>
#include <set>
#include <system_error>
#include <utility>
#include <vector>

#include "formats/model_table.h"
#include "formats/system_area_manifest.h"
#include "installer/firmware_layout.h"
#include "formats/sector_zero.h"
#include "platform/block_disks.h"
#include "platform/sha256_digest.h"
#include "platform/user_folders.h"

namespace installer {

using namespace formats::sector_zero;  // the iPod's sector zero and the installed layout
namespace {

// Large enough to make a 94 MiB copy in few steps, small beside the memory
// of a desktop.
constexpr size_t kChunk = 4u << 20;
// Two installs within one second get "-02", "-03" ... behind the time.
constexpr int kMostFoldersPerSecond = 99;

// The name of the nth folder of one second: the time, then "-02" ... "-99".
std::string numbered_name(const std::string& time_name, int number) {
    if (number == 1) return time_name;
    return time_name + (number < 10 ? "-0" : "-") + std::to_string(number);
}

// What killed runs left: folders still under their unfinished name whose run
// is gone (a run holds its folder's lock while it writes).  A finished backup
// never carries that name, so none is touched here.
void remove_unfinished_folders(const platform::UserFolder& backups, const platform::InvokingUser& user) {
    for (const std::string& name : platform::list_user_folder(backups)) {
        if (name.rfind(kUnfinishedPrefix, 0) != 0) continue;
        platform::UserFolder folder = platform::open_user_subfolder(backups, user, name);
        if (!folder) continue;
        if (!platform::try_lock_user_folder(folder)) {
            platform::close_user_folder(folder);
            continue;
        }
        RemoveBackupFolder(backups, folder, name);
    }
}

// A new folder under the unfinished name, locked for this run.
platform::UserFolder make_unfinished_folder(const platform::UserFolder& backups, const platform::InvokingUser& user,
                                            const std::string& time_name, std::string& name) {
    platform::UserFolder folder;
    for (int number = 1; number <= kMostFoldersPerSecond; ++number) {
        name = kUnfinishedPrefix + numbered_name(time_name, number);
        folder = platform::create_user_folder(backups, user, name);
        if (folder || folder.error != EEXIST) break;
    }
    if (folder && !platform::try_lock_user_folder(folder)) {
        platform::close_user_folder(folder);
        folder.problem = "another program took the new folder " + folder.path;
    }
    return folder;
}

// Gives the whole backup its final name: the first of the second's names
// that is free.  Empty when none could be given.
std::string publish(const platform::UserFolder& backups, const std::string& unfinished, const std::string& time_name,
                    Outcome& problem) {
    for (int number = 1; number <= kMostFoldersPerSecond; ++number) {
        const std::string name = numbered_name(time_name, number);
        if (platform::rename_user_entry(backups, unfinished, name)) return name;
        if (errno != EEXIST) {
            problem = "cannot give " + platform::entry_path(backups, unfinished) + " its name " + name + ": " + SystemReason();
            return {};
        }
    }
    problem = "more than " + std::to_string(kMostFoldersPerSecond) + " backups were made within one second";
    return {};
}

// The model the firmware header names, for the manifest and the user.  The
// directory was read and checked before; failing to read it now is a disk
// that fails, and stops the backup.
Outcome read_model(LockedDrive& drive, std::string& text) {
    FirmwareDirectory directory;
    if (Outcome why = ReadFirmwareDirectory(drive, kFirmwareFirstSector * kIpodSectorSize, directory); !why.empty())
        return why;
    const formats::Model* model = formats::find_model(ModelKey(directory));
    text = model ? std::string(model->code) + " " + model->name : "unknown";
    return {};
}

// One new file of the backup: made, given to the user, its bytes written.
class BackupFile {
public:
    BackupFile(const platform::UserFolder& folder, const platform::InvokingUser& user, const char* name)
        : folder_(folder), name_(name), handle_(platform::create_user_file(folder, user, name)) {}
    ~BackupFile() {
        if (handle_ != platform::kInvalidFileHandle) platform::close_file(handle_);
    }
    BackupFile(const BackupFile&) = delete;
    BackupFile& operator=(const BackupFile&) = delete;

    bool made() const { return handle_ != platform::kInvalidFileHandle; }
    platform::FileHandle handle() const { return handle_; }
    std::string path() const { return platform::entry_path(folder_, name_); }
    bool write(const void* bytes, size_t count) { return MovedAll(platform::write_file(handle_, bytes, count), count); }
    bool sync() { return platform::sync_user_file(folder_, handle_); }

private:
    const platform::UserFolder& folder_;
    const char* name_;
    platform::FileHandle handle_;
};

// Two chunk buffers: one is read into while the other is written out.
struct ChunkPair {
    TransferBuffer first{kChunk}, second{kChunk};
    explicit operator bool() const { return first && second; }
    TransferBuffer& operator[](uint64_t index) { return index % 2 == 0 ? first : second; }
};

// The stream's second thread: it digests a chunk with the system's SHA-256
// and writes it to the local file (its writing out to the local disk begun
// at once) while the caller reads the next chunk from the iPod.  Of the
// platform layer's calls only the file's writes run there, and while the
// stream runs nothing else writes: each kind of operation keeps one order,
// as the test builds' fault plan needs to find the same point again.
class ChunkWriter {
public:
    explicit ChunkWriter(BackupFile& file) : file_(file) {}
    ~ChunkWriter() { wait(); }
    ChunkWriter(const ChunkWriter&) = delete;
    ChunkWriter& operator=(const ChunkWriter&) = delete;

    // Starts on the chunk at byte `at` of the file, the bytes after those
    // started before.  They must stay unchanged until wait() returns.
    void start(const uint8_t* data, size_t count, uint64_t at) {
        try {
            pending_ = std::async(std::launch::async, [this, data, count, at] { return write(data, count, at); });
        } catch (const std::system_error&) {
            done_here_ = write(data, count, at);  // no second thread to be had: written here
        }
    }
    // The outcome of the chunk started last: empty once it is written.
    Outcome wait() {
        if (pending_.valid()) return pending_.get();
        return std::exchange(done_here_, Outcome());
    }
    std::string finish_hex() { return sha_.finish_hex(); }

private:
    // The reason is put in words on this thread, where the system left it.
    Outcome write(const uint8_t* data, size_t count, uint64_t at) {
        sha_.update(data, count);
        if (!file_.write(data, count)) return "cannot write " + file_.path() + ": " + SystemReason();
        platform::start_user_file_writeback(file_.handle(), at, count);
        return {};
    }
    BackupFile& file_;
    platform::Sha256Digest sha_;
    std::future<Outcome> pending_;
    Outcome done_here_;
};

// Reads the chunk just written back through the file's handle (which is
// then where the next chunk goes) and compares it with what the iPod gave.
// It catches a copy that the file system shortened or gives back other than
// it was written; that the flush at the end succeeds stands for the medium.
Outcome check_chunk(BackupFile& file, uint64_t at, const uint8_t* written, TransferBuffer& back, size_t count) {
    if (!platform::seek_file(file.handle(), static_cast<int64_t>(at)) ||
        !MovedAll(platform::read_file(file.handle(), back.data(), count), count))
        return "cannot read back " + file.path() + ": " + SystemReason();
    if (std::memcmp(back.data(), written, count) != 0)
        return "the copy in " + file.path() + " does not read back as it was written";
    return {};
}

size_t chunk_at(uint64_t at, uint64_t bytes) { return static_cast<size_t>(std::min<uint64_t>(kChunk, bytes - at)); }

Outcome unreadable(const std::string& devicePath, uint64_t at) {
    return "cannot read " + devicePath + " at byte " + WithCommas(at) + ": " + SystemReason();
}

Outcome read_chunk(LockedDrive& drive, uint64_t at, TransferBuffer& chunk, size_t count,
                   const std::string& devicePath) {
    if (!drive.read_at(at, chunk.data(), count)) return unreadable(devicePath, at);
    return {};
}

// The read of the next chunk from the iPod, which goes on while the chunk
// before it is written out, read back and compared, so that the iPod does
// not wait for those.  Nothing else uses the drive meanwhile.  It takes its
// places in the fault plan when it starts, before the read-back's, so the
// reads keep the order they had when each ran to its end before the next.
// A failed read is told once the read-back is done.
class NextChunkRead {
public:
    NextChunkRead(LockedDrive& drive, uint64_t at, TransferBuffer& chunk, size_t count)
        : at_(at), count_(count), started_(drive.start_read_at(at, chunk.data(), count, read_)),
          start_error_(started_ ? 0 : errno) {}

    Outcome finish(const std::string& devicePath) {
        if (!started_) errno = start_error_;  // the reason the start left, not what came after it
        if (!started_ || !LockedDrive::finish_read(read_, count_)) return unreadable(devicePath, at_);
        return {};
    }

private:
    uint64_t at_;
    size_t count_;
    platform::DriveRead read_;
    bool started_;
    int start_error_;
};

// The backup streams: one pass over the iPod in large reads without the page
// cache.  While the next chunk is read, the chunk before it is digested and
// written to the local file, then read back and compared.  The file, which
// must then hold exactly `bytes` bytes, is flushed once at the end.  The iPod
// is read once; its digest is the one the manifest records.
Outcome copy_area(InstallSession& session, LockedDrive& drive, BackupFile& file, uint64_t bytes, ChunkPair& chunks,
                  TransferBuffer& back, std::string& digest, const std::string& devicePath) {
    ChunkWriter writer(file);
    if (Outcome why = read_chunk(drive, 0, chunks[0], chunk_at(0, bytes), devicePath); !why.empty()) return why;
    uint64_t index = 0;
    for (uint64_t at = 0; at < bytes; ++index) {
        TransferBuffer& chunk = chunks[index];
        const size_t count = chunk_at(at, bytes);
        const uint64_t next = at + count;
        writer.start(chunk.data(), count, at);
        std::optional<NextChunkRead> read;
        if (next < bytes) read.emplace(drive, next, chunks[index + 1], chunk_at(next, bytes));
        if (Outcome why = writer.wait(); !why.empty()) return why;
        if (Outcome why = check_chunk(file, at, chunk.data(), back, count); !why.empty()) return why;
        PumpMessages(session);
        if (read)
            if (Outcome why = read->finish(devicePath); !why.empty()) return why;
        if (StopRequested(session)) return "stopped at a request to end";
        at = next;
        ReportProgress(session, at, bytes);
    }
    if (platform::file_size(file.handle()) != static_cast<int64_t>(bytes))
        return "the copy in " + file.path() + " does not read back as it was written";
    if (!file.sync()) return "cannot save " + file.path() + " to its disk: " + SystemReason();
    digest = writer.finish_hex();
    if (digest.empty()) return "the system could not compute the SHA-256 of the copy";
    return {};
}

Outcome write_manifest(const platform::UserFolder& folder, const platform::InvokingUser& user,
                       const std::string& text) {
    BackupFile file(folder, user, formats::kManifestFileName);
    if (!file.made()) return "cannot create " + file.path() + ": " + SystemReason();
    if (!file.write(text.data(), text.size()) || !file.sync())
        return "cannot write " + file.path() + ": " + SystemReason();
    std::string back(text.size() + 1, '\0');
    if (!platform::seek_file(file.handle(), 0) ||
        platform::read_file(file.handle(), back.data(), back.size()) != static_cast<int64_t>(text.size()) ||
        back.compare(0, text.size(), text) != 0)
        return "the manifest " + file.path() + " does not read back as it was written";
    return {};
}

// Everything but the folder's making: the copy, its check, the manifest.
Outcome fill_backup(InstallSession& session, LockedDrive& drive, const platform::UserFolder& folder,
                    const platform::InvokingUser& user, formats::SystemAreaManifest& manifest,
                    const std::string& devicePath) {
    ChunkPair chunks;
    TransferBuffer back(kChunk);
    if (!chunks || !back) return "no memory for the copy";
    const uint64_t bytes = manifest.system_area_bytes();
    manifest.file_bytes = bytes;
    {
        BackupFile file(folder, user, formats::kSystemAreaFileName);
        if (!file.made()) return "cannot create " + file.path() + ": " + SystemReason();
        if (Outcome why = copy_area(session, drive, file, bytes, chunks, back, manifest.file_sha256, devicePath);
            !why.empty())
            return why;
        session.backup_file = std::make_shared<LockedFile>();
        session.backup_file->adopt(platform::duplicate_file(file.handle()));
        if (session.backup_file->handle() == platform::kInvalidFileHandle)
            return "cannot keep " + file.path() + " open: " + SystemReason();
    }
    return write_manifest(folder, user, formats::manifest_text(manifest));
}

// The numbers of the manifest, from the drive and the sector zero it held.
Outcome describe_disk(InstallSession& session, LockedDrive& drive, formats::SystemAreaManifest& manifest) {
    const int64_t disk_bytes = platform::drive_size(drive.handle());
    const int sector_size = platform::drive_sector_size(drive.handle());
    if (disk_bytes < 0 || sector_size < 0) return "cannot measure the iPod's disk: " + SystemReason();
    const uint8_t* previous = session.prepared->previous.data();
    manifest.disk_bytes = static_cast<uint64_t>(disk_bytes);
    manifest.sector_size = static_cast<uint64_t>(sector_size);
    manifest.data_first_sector = le32_at(previous, kSpliceOffset);
    manifest.data_sectors = le32_at(previous, kSpliceOffset + 4);
    if (Outcome why = read_model(drive, manifest.model); !why.empty()) return why;
    // What the system says of the disk (nothing for an image file): the
    // restore refuses a disk whose serial differs.
    if (session.drive)
        if (std::optional<platform::BlockDiskFacts> facts = platform::describe_block_disk(session.drive->path)) {
            manifest.disk_vendor = formats::manifest_field(facts->vendor);
            manifest.disk_model = formats::manifest_field(facts->model);
            manifest.disk_serial = formats::manifest_field(facts->serial);
        }
    manifest.created = UtcTimeName(std::chrono::system_clock::now(), false);
    return {};
}

// The longest path of a backup in the folder: its file in a folder of the
// second's last number.
size_t longest_backup_path(const std::string& backups_path, const std::string& time_name) {
    return backups_path.size() + 1 + numbered_name(time_name, kMostFoldersPerSecond).size() + 1 +
           std::strlen(formats::kSystemAreaFileName);
}

Outcome back_up(InstallSession& session, LockedDrive& drive, const std::string& devicePath) {
    if (!session.prepared) return "the iPod's sector zero has not been read";
    formats::SystemAreaManifest manifest;
    if (Outcome why = describe_disk(session, drive, manifest); !why.empty()) return why;

    const platform::InvokingUser user = platform::invoking_user();
    const std::string time_name = UtcTimeName(std::chrono::system_clock::now(), true);
    // The restore is given the folder's path: one it could not open is
    // refused now, before anything is made or written.
    const std::string backups_path =
        platform::user_base_path(user, platform::UserBase::data) + platform::kFolderSeparator + "quorbel" +
        platform::kFolderSeparator + "backups";
    if (const size_t longest = longest_backup_path(backups_path, time_name); longest > platform::kLongestPath)
        return "the backup's path in " + backups_path + " would be " + std::to_string(longest) +
               " characters long, more than the " + std::to_string(platform::kLongestPath) +
               " that skarpel --restore can open: set XDG_DATA_HOME to a shorter folder";
    platform::UserFolder backups = platform::open_user_folder(user, platform::UserBase::data, kBackupsRelative);
    if (!backups) return "the backup folder cannot be made: " + backups.problem;
    remove_unfinished_folders(backups, user);

    std::string unfinished;
    platform::UserFolder folder = make_unfinished_folder(backups, user, time_name, unfinished);
    if (!folder) {
        platform::close_user_folder(backups);
        return "the backup folder cannot be made: " + folder.problem;
    }
    Outcome why = fill_backup(session, drive, folder, user, manifest, devicePath);
    std::string name;
    if (why.empty()) name = publish(backups, unfinished, time_name, why);
    if (name.empty()) {
        // A backup that is not whole is no backup: its files and its folder go.
        session.backup_file.reset();
        RemoveBackupFolder(backups, folder, unfinished);
        platform::close_user_folder(backups);
        return why;
    }
    session.backup_folder = backups.path + platform::kFolderSeparator + name;
    platform::close_user_folder(folder);
    platform::close_user_folder(backups);
    std::printf("Backup of the iPod's system area saved to %s\n", session.backup_folder.c_str());
    std::fflush(stdout);
    return {};
}

// The step's work: the disk still the one that was checked, then its copy.
Outcome back_up_checked(InstallSession& session, const IpodDrive& ipod) {
    const uint8_t* prepared = PreparedSectorZero(session, ipod);
    if (!prepared) return "the new sector zero has not been prepared and checked for " + ipod.name;
    LockedDrive drive;
    if (Outcome why = drive.open(ipod, platform::DiskAccess::read_only); !why.empty()) return why;
    if (Outcome why = CheckSameDisk(drive, ipod.name, prepared); !why.empty()) return why;
    if (Outcome why = back_up(session, drive, ipod.name); !why.empty())
        return "the iPod's system area could not be backed up (" + why + ")";
    return {};
}

}  // namespace

void RemoveBackupFolder(const platform::UserFolder& backups, platform::UserFolder& folder, const std::string& name) {
    platform::remove_user_entry(folder, formats::kManifestFileName, false);
    platform::remove_user_entry(folder, formats::kSystemAreaFileName, false);
    platform::close_user_folder(folder);
    platform::remove_user_entry(backups, name, true);
}

}  // namespace installer

using namespace installer;

int BackUpSystemArea(InstallSession& session, const IpodDrive& ipod) {
    ClearFailure(session);
    const Outcome why = back_up_checked(session, ipod);
    // Stopped between two chunks: the unfinished folder is gone, and nothing failed.
    if (session.stopped) return 0;
    return Report(session, InstallStep::BackUpSystemArea, why);
}
