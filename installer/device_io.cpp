#include "installer/device_io.h"

#include <cerrno>
#include <vector>

#include "platform/disk_users.h"

namespace installer {
namespace {

std::string join(const std::vector<std::string>& parts, const char* separator) {
    std::string text;
    for (const std::string& part : parts) text += (text.empty() ? "" : separator) + part;
    return text;
}

// What holds a disk whose exclusive use was refused, and what the user can do
// about it, in words: its mounts first (the usual case: a desktop mounted the
// iPod's music partition), else the devices built on it, else the programs
// that have it open.
std::string disk_users_text(const platform::DriveLocation& drive) {
    const platform::DiskUsers users = platform::find_disk_users(drive);
    std::vector<std::string> held;
    for (const platform::DiskMount& mount : users.mounts) {
        if (mount.part == platform::DiskPart::whole_disk)
            held.push_back("the disk is mounted at " + mount.mount_point);
        else if (mount.part == platform::DiskPart::partition)
            held.push_back("its partition " + mount.device + " is mounted at " + mount.mount_point);
        else
            held.push_back("device " + mount.device + ", built on it, is mounted at " + mount.mount_point);
    }
    if (!held.empty()) return join(held, "; ") + ": unmount " + (held.size() > 1 ? "them" : "it") + " and try again";
    for (const std::string& device : users.stacked_devices) held.push_back("device " + device + " is built on it");
    if (!held.empty()) return join(held, "; ") + ": remove " + (held.size() > 1 ? "them" : "it") + " and try again";
    for (const platform::DiskProgram& program : users.programs)
        held.push_back(program.name + ", process " + std::to_string(program.pid));
    if (!held.empty()) return "another program is using it (" + join(held, ", ") + "): close it and try again";
    return "another program is using it: close it and try again";
}

}  // namespace

bool MovedAll(int64_t moved, size_t count) {
    if (moved == static_cast<int64_t>(count)) return true;
    if (moved >= 0) errno = EIO;
    return false;
}

Outcome LockedDrive::open(const platform::DriveLocation& drive, platform::DiskAccess access) {
    close();
    platform::DiskHandle handle = platform::open_drive(drive, access);
    if (handle == platform::kInvalidDiskHandle) return "cannot open " + drive.name + ": " + SystemReason();
    if (!platform::lock_drive(handle)) {
        const bool busy = platform::last_error() == EBUSY;
        Outcome why = "cannot have " + drive.name + " to itself: " + SystemReason();
        platform::close_drive(handle);
        if (busy) why += "; " + disk_users_text(drive);
        return why;
    }
    handle_ = handle;
    return {};
}

Outcome LockedDrive::open(const std::string& devicePath, platform::DiskAccess access) {
    const std::optional<platform::DriveLocation> drive = DriveFor(devicePath);
    if (!drive) {
        close();
        errno = ENOENT;
        return "cannot open " + devicePath + ": " + SystemReason();
    }
    return open(*drive, access);
}

void LockedDrive::close() {
    if (handle_ != platform::kInvalidDiskHandle) platform::close_drive(handle_);
    handle_ = platform::kInvalidDiskHandle;
}

bool LockedDrive::read_at(uint64_t offset, void* buffer, size_t count) {
    return platform::seek_drive(handle_, static_cast<int64_t>(offset)) &&
           MovedAll(platform::read_drive(handle_, buffer, count), count);
}

bool LockedDrive::write_at(uint64_t offset, const void* buffer, size_t count) {
    return platform::seek_drive(handle_, static_cast<int64_t>(offset)) &&
           MovedAll(platform::write_drive(handle_, buffer, count), count);
}

bool LockedFile::open(const std::string& path, platform::FileMode mode, bool follow_links, unsigned permissions) {
    close();
    handle_ = platform::open_file(path, mode, follow_links, permissions);
    return handle_ != platform::kInvalidFileHandle;
}

void LockedFile::close() {
    if (handle_ != platform::kInvalidFileHandle) platform::close_file(handle_);
    handle_ = platform::kInvalidFileHandle;
}

bool LockedFile::read_at(uint64_t offset, void* buffer, size_t count) {
    return platform::seek_file(handle_, static_cast<int64_t>(offset)) &&
           MovedAll(platform::read_file(handle_, buffer, count), count);
}

bool LockedFile::write_at(uint64_t offset, const void* buffer, size_t count) {
    return platform::seek_file(handle_, static_cast<int64_t>(offset)) && write_all(buffer, count);
}

bool LockedFile::write_all(const void* buffer, size_t count) {
    return MovedAll(platform::write_file(handle_, buffer, count), count);
}

}  // namespace installer
