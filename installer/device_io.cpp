/*
 * Carries out whole transfers on drives and files, and turns refusals into text for the user. Both
 * owners close what they hold before opening anew and fall back to the invalid handle, so a failed
 * open leaves them empty. Reads and writes end in MovedAll, which makes a short transfer a failure
 * with a reason in the last error. ClaimDrive takes the disk's claim and hands it to the session.
 */
#include "installer/device_io.h"

#include <cctype>
#include <cerrno>
#include <vector>

#include "platform/disk_users.h"

namespace installer {
namespace {

// What holds a disk whose exclusive use was refused, and what the user can do
// about it, in the words skarpel prints, joined into the reason's clause.
std::string disk_users_text(const platform::DriveLocation& drive) {
    std::string text;
    for (std::string sentence : platform::describe_disk_users(platform::find_disk_users(drive))) {
        // The sentences follow a semicolon, hence the small first letter. The cast is needed
        // because tolower is undefined for negative char values.
        sentence[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(sentence[0])));
        text += (text.empty() ? "" : "; ") + sentence;
    }
    return text;
}

// Why an open or a lock was refused: the system's error and, when the disk
// service refused, its words in brackets.
SystemError RefusalReason(const platform::DriveRefusal& refusal) {
    SystemError reason = SystemReason(refusal.error);
    if (!refusal.service_words.empty()) reason.text += " (" + refusal.service_words + ")";
    return reason;
}

}  // namespace

// The count is compared as a signed number, so a negative result fails like a short one. If 512 of
// 2048 bytes moved and the last error is 0, errno becomes EIO, and the caller's SystemReason has
// something to name.
bool MovedAll(int64_t moved, size_t count) {
    if (moved == static_cast<int64_t>(count)) return true;
    if (platform::last_error() == 0) errno = EIO;
    return false;
}

Outcome LockedDrive::open(const platform::DriveLocation& drive, platform::DiskAccess access) {
    close();
    platform::DriveRefusal refusal;
    platform::DiskHandle handle = platform::open_drive(drive, access, &refusal);
    if (handle == platform::kInvalidDiskHandle) return "cannot open " + drive.name + ": " + RefusalReason(refusal);
    if (!platform::lock_drive(handle, &refusal)) {
        // Only a busy disk has users worth listing. They are looked up after the handle is closed,
        // so this failed attempt no longer holds the disk open.
        const bool busy = refusal.error == EBUSY;
        Outcome why = "cannot have " + drive.name + " to itself: " + RefusalReason(refusal);
        platform::close_drive(handle);
        if (busy) why += "; " + disk_users_text(drive);
        return why;
    }
    // Stored only once the lock is held, so a valid handle_ always means exclusive use.
    handle_ = handle;
    return {};
}


void LockedDrive::close() {
    if (handle_ != platform::kInvalidDiskHandle) platform::close_drive(handle_);
    handle_ = platform::kInvalidDiskHandle;
}

// Seek and read share the handle's one position, so calls on the same drive must not overlap.
bool LockedDrive::read_at(uint64_t offset, void* buffer, size_t count) {
    return platform::seek_drive(handle_, static_cast<int64_t>(offset)) &&
           MovedAll(platform::read_drive(handle_, buffer, count), count);
}

// The offset goes along with the request instead of through a seek. True means only that the read
// began; the bytes are there once finish_read succeeds.
bool LockedDrive::start_read_at(uint64_t offset, void* buffer, size_t count, platform::DriveRead& read) {
    return platform::start_read_drive(handle_, static_cast<int64_t>(offset), buffer, count, read);
}

// Needs no drive of its own, as `read` carries the transfer. `count` must be the one given to
// start_read_at, or a whole read is taken for a short one.
bool LockedDrive::finish_read(platform::DriveRead& read, size_t count) {
    return MovedAll(platform::finish_read_drive(read), count);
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

Outcome ClaimDrive(InstallSession& session, const IpodDrive& ipod, platform::DiskClaim& claim) {
    // Cleared first, so that a refused claim leaves the session without a stale pointer.
    session.claim = nullptr;
    std::optional<platform::DiskProgram> holder;
    claim = platform::claim_drive(ipod, &holder);
    if (!claim.held()) {
        // Taken before the text is built, as later calls may change the last error.
        const bool busy = platform::last_error() == EBUSY;
        Outcome why = "cannot have " + ipod.name + " to itself: " + SystemReason();
        if (!busy) return why;
        platform::DiskUsers users;
        if (holder) users.programs.push_back(*holder);
        std::string sentence = platform::describe_disk_users(users).front();
        sentence[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(sentence[0])));
        return why + "; " + sentence;
    }
    // The session keeps a pointer to the caller's object, which must outlive its use there.
    session.claim = &claim;
    return {};
}

}  // namespace installer
