#include "installer/system_area_backup.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>

#include "formats/model_table.h"
#include "formats/sha256.h"
#include "formats/system_area_manifest.h"
#include "installer/firmware_layout.h"
#include "installer/sector_zero_layout.h"
#include "platform/user_folders.h"

namespace installer {
namespace {

// Large enough to make a 94 MiB copy in few steps, small beside the memory
// of a desktop.
constexpr size_t kChunk = 4u << 20;
// Two installs within one second get "-02", "-03" ... behind the time.
constexpr int kMostFoldersPerSecond = 99;

// A backup folder of its own, new: a second install in the same second gets
// the next number.
platform::UserFolder make_backup_folder(const platform::InvokingUser& user, const std::string& time_name,
                                        std::string& problem) {
    platform::UserFolder backups = platform::open_user_folder(user, platform::UserBase::data, "quorbel/backups");
    if (!backups) {
        problem = backups.problem;
        return backups;
    }
    platform::UserFolder folder;
    for (int number = 1; number <= kMostFoldersPerSecond; ++number) {
        const std::string name = number == 1 ? time_name : time_name + (number < 10 ? "-0" : "-") + std::to_string(number);
        folder = platform::create_user_folder(backups, user, name);
        if (folder || folder.error != EEXIST) break;
    }
    platform::close_user_folder(backups);
    if (!folder) problem = folder.problem;
    return folder;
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
    std::string path() const { return folder_.path + "/" + name_; }
    bool write(const void* bytes, size_t count) { return MovedAll(platform::write_file(handle_, bytes, count), count); }
    bool sync() { return platform::sync_user_file(folder_, handle_); }

private:
    const platform::UserFolder& folder_;
    const char* name_;
    platform::FileHandle handle_;
};

// Copies [0, bytes) of the drive into the file; gives the copy's digest.
Outcome copy_area(InstallSession& session, LockedDrive& drive, BackupFile& file, uint64_t bytes,
                  TransferBuffer& chunk, std::string& digest, const std::string& devicePath) {
    formats::Sha256 sha;
    for (uint64_t done = 0; done < bytes;) {
        const size_t count = static_cast<size_t>(std::min<uint64_t>(kChunk, bytes - done));
        if (!drive.read_at(done, chunk.data(), count))
            return "cannot read " + devicePath + " at byte " + WithCommas(done) + ": " + SystemReason();
        sha.update(chunk.data(), count);
        if (!file.write(chunk.data(), count)) return "cannot write " + file.path() + ": " + SystemReason();
        PumpMessages(session);
        done += count;
        // The copy is the first half of the backup's work, its check the second.
        ReportProgress(session, done, 2 * bytes);
    }
    if (!file.sync()) return "cannot save " + file.path() + " to its disk: " + SystemReason();
    digest = sha.finish_hex();
    return {};
}

// Reads the whole file back through its handle: it must hold `bytes` bytes
// whose digest is `digest`.
Outcome check_copy(InstallSession& session, BackupFile& file, uint64_t bytes, TransferBuffer& chunk,
                   const std::string& digest) {
    if (!platform::seek_file(file.handle(), 0)) return "cannot read back " + file.path() + ": " + SystemReason();
    formats::Sha256 sha;
    for (uint64_t done = 0; done < bytes;) {
        const size_t count = static_cast<size_t>(std::min<uint64_t>(kChunk, bytes - done));
        if (!MovedAll(platform::read_file(file.handle(), chunk.data(), count), count))
            return "cannot read back " + file.path() + ": " + SystemReason();
        sha.update(chunk.data(), count);
        PumpMessages(session);
        done += count;
        ReportProgress(session, bytes + done, 2 * bytes);
    }
    if (platform::file_size(file.handle()) != static_cast<int64_t>(bytes) || sha.finish_hex() != digest)
        return "the copy in " + file.path() + " does not read back as it was written";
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
    TransferBuffer chunk(kChunk);
    if (!chunk) return "no memory for the copy";
    const uint64_t bytes = manifest.system_area_bytes();
    manifest.file_bytes = bytes;
    {
        BackupFile file(folder, user, formats::kSystemAreaFileName);
        if (!file.made()) return "cannot create " + file.path() + ": " + SystemReason();
        if (Outcome why = copy_area(session, drive, file, bytes, chunk, manifest.file_sha256, devicePath);
            !why.empty())
            return why;
        if (Outcome why = check_copy(session, file, bytes, chunk, manifest.file_sha256); !why.empty()) return why;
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
    manifest.created = UtcTimeName(std::chrono::system_clock::now(), false);
    return {};
}

// A backup that is not whole is no backup: its files and its folder go.
void remove_backup(platform::UserFolder& folder, const platform::InvokingUser& user) {
    platform::remove_user_entry(folder, formats::kManifestFileName, false);
    platform::remove_user_entry(folder, formats::kSystemAreaFileName, false);
    const std::string name = folder.path.substr(folder.path.find_last_of("/\\") + 1);
    platform::close_user_folder(folder);
    platform::UserFolder parent = platform::open_user_folder(user, platform::UserBase::data, "quorbel/backups");
    platform::remove_user_entry(parent, name, true);
    platform::close_user_folder(parent);
}

}  // namespace

Outcome BackUpSystemArea(InstallSession& session, LockedDrive& drive, const std::string& devicePath) {
    if (!session.prepared) return "the iPod's sector zero has not been read";
    formats::SystemAreaManifest manifest;
    if (Outcome why = describe_disk(session, drive, manifest); !why.empty()) return why;

    const platform::InvokingUser user = platform::invoking_user();
    const std::string time_name = UtcTimeName(std::chrono::system_clock::now(), true);
    std::string problem;
    platform::UserFolder folder = make_backup_folder(user, time_name, problem);
    if (!folder) return "the backup folder cannot be made: " + problem;

    Outcome why = fill_backup(session, drive, folder, user, manifest, devicePath);
    if (!why.empty()) {
        remove_backup(folder, user);
        return why;
    }
    session.backup_folder = folder.path;
    platform::close_user_folder(folder);
    std::printf("Backup of the iPod's system area saved to %s\n", session.backup_folder.c_str());
    std::fflush(stdout);
    return {};
}

}  // namespace installer
