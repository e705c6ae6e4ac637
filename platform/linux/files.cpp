#include "platform/files.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <set>
#include <tuple>

#include "platform/drive_table.h"
#include "platform/file_transfers.h"
#include "platform/linux/full_transfer.h"

namespace platform {
namespace {

int open_flags(FileMode mode, bool follow_links) {
    // Non-blocking, so that a FIFO at the name cannot hold the open; the flag
    // is taken off again once the file is known to be what the mode allows.
    int flags = O_CLOEXEC | O_NOCTTY | O_NONBLOCK;
    if (!follow_links) flags |= O_NOFOLLOW;
    switch (mode) {
        case FileMode::read:
        case FileMode::read_any: return flags | O_RDONLY;
        case FileMode::read_write: return flags | O_RDWR;
        // O_EXCL with O_CREAT also refuses a symbolic link at the name,
        // dangling or not, so the new file is always a file of ours.
        case FileMode::create_new: return flags | O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW;
    }
    return flags | O_RDONLY;
}

// Only plain files are transfer ends here; a folder, a device or a pipe would
// behave in ways no caller expects (a pipe could even block the open's user).
bool is_regular_file(int fd) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return false;
    if (S_ISREG(st.st_mode)) return true;
    errno = S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
    return false;
}

void close_keeping_errno(int fd) {
    int saved = errno;
    ::close(fd);
    errno = saved;
}

bool make_blocking(int fd) { return ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK) == 0; }

// Takes the file's lock: shared for reading, exclusive for writing.  Closes
// the descriptor when the lock is refused.
FileHandle lock_or_close(int fd, bool exclusive) {
    if (::flock(fd, (exclusive ? LOCK_EX : LOCK_SH) | LOCK_NB) != 0) {
        if (errno == EWOULDBLOCK) errno = EBUSY;
        close_keeping_errno(fd);
        return kInvalidFileHandle;
    }
    return fd;
}

// What a name or a descriptor stores its bytes in: a file (its device and
// inode) or a block device (its number), with everything beneath it, so that
// two names that share any of it write to the same bytes.
using StorageKey = std::tuple<char, dev_t, ino_t>;

std::string sysfs_block_folder(dev_t device) {
    return "/sys/dev/block/" + std::to_string(major(device)) + ":" + std::to_string(minor(device));
}

// The whole disk a partition belongs to; the device itself when it is none.
dev_t whole_disk_of(dev_t device) {
    std::string folder = sysfs_block_folder(device);
    if (::access((folder + "/partition").c_str(), F_OK) != 0) return device;
    unsigned major_number = 0, minor_number = 0;
    std::ifstream parent(folder + "/../dev");
    char colon = 0;
    if (parent >> major_number >> colon >> minor_number && colon == ':') return makedev(major_number, minor_number);
    return device;
}

void add_storage_of(const struct stat& st, std::set<StorageKey>* keys) {
    if (S_ISREG(st.st_mode)) {
        keys->insert({'f', st.st_dev, st.st_ino});
        return;
    }
    if (!S_ISBLK(st.st_mode)) return;
    dev_t whole = whole_disk_of(st.st_rdev);
    keys->insert({'b', st.st_rdev, 0});
    keys->insert({'b', whole, 0});
    // A loop device writes to its backing file.
    std::string backing;
    std::getline(std::ifstream(sysfs_block_folder(whole) + "/loop/backing_file"), backing);
    struct stat file {};
    if (!backing.empty() && ::stat(backing.c_str(), &file) == 0 && S_ISREG(file.st_mode))
        keys->insert({'f', file.st_dev, file.st_ino});
}

std::set<StorageKey> storage_of_drive(const DriveLocation& disk) {
    std::set<StorageKey> keys;
    struct stat st {};
    if (::stat(disk.path.c_str(), &st) == 0) add_storage_of(st, &keys);
    return keys;
}

bool shares_storage(const struct stat& st, const DriveLocation& disk) {
    std::set<StorageKey> mine;
    add_storage_of(st, &mine);
    std::set<StorageKey> theirs = storage_of_drive(disk);
    for (const StorageKey& key : mine)
        if (theirs.count(key)) return true;
    return false;
}

FileHandle open_plain(const std::string& path, FileMode mode, bool follow_links, unsigned permissions) {
    int fd = ::open(path.c_str(), open_flags(mode, follow_links), static_cast<mode_t>(permissions));
    if (fd < 0) return kInvalidFileHandle;
    if ((mode != FileMode::read_any && !is_regular_file(fd)) || !make_blocking(fd)) {
        close_keeping_errno(fd);
        return kInvalidFileHandle;
    }
    return lock_or_close(fd, mode != FileMode::read && mode != FileMode::read_any);
}

FileHandle open_output_plain(const std::string& path, unsigned permissions, const DriveLocation& disk) {
    // Not truncated by the open: what it opened is checked first.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOCTTY | O_NONBLOCK,
                    static_cast<mode_t>(permissions));
    if (fd < 0) return kInvalidFileHandle;
    struct stat st {};
    bool usable = ::fstat(fd, &st) == 0;
    if (usable && S_ISDIR(st.st_mode)) {
        errno = EISDIR;
        usable = false;
    } else if (usable && shares_storage(st, disk)) {
        errno = EBUSY;
        usable = false;
    }
    if (!usable || !make_blocking(fd)) {
        close_keeping_errno(fd);
        return kInvalidFileHandle;
    }
    fd = lock_or_close(fd, true);
    if (fd >= 0 && S_ISREG(st.st_mode) && ::ftruncate(fd, 0) != 0) {
        close_keeping_errno(fd);
        return kInvalidFileHandle;
    }
    return fd;
}

// The files of the file system, as the system gives them.
class SystemFileTransfers final : public FileTransfers {
public:
    FileHandle open(const std::string& path, FileMode mode, bool follow_links, unsigned permissions) override {
        return open_plain(path, mode, follow_links, permissions);
    }

    FileHandle open_output(const std::string& path, unsigned permissions, const DriveLocation& disk) override {
        return open_output_plain(path, permissions, disk);
    }

    FileHandle open_inside(int folder, const std::string&, const std::string& name) override {
        const int fd = ::openat(folder, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
        if (fd < 0) return kInvalidFileHandle;
        if (!is_regular_file(fd) || !make_blocking(fd)) {
            close_keeping_errno(fd);
            return kInvalidFileHandle;
        }
        return lock_or_close(fd, false);
    }

    bool seek(FileHandle handle, int64_t offset) override {
        if (offset < 0) {
            errno = EINVAL;
            return false;
        }
        return ::lseek(handle, static_cast<off_t>(offset), SEEK_SET) == static_cast<off_t>(offset);
    }

    int64_t read(FileHandle handle, void* buffer, size_t count) override {
        return detail::transfer_all(handle, detail::Direction::read, buffer, count);
    }

    int64_t write(FileHandle handle, const void* buffer, size_t count) override {
        return detail::transfer_all(handle, detail::Direction::write, const_cast<void*>(buffer), count);
    }
};

}  // namespace

FileTransfers& system_file_transfers() {
    static SystemFileTransfers transfers;
    return transfers;
}

bool path_reaches_drive(const std::string& path, const DriveLocation& disk) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && shares_storage(st, disk);
}

bool file_reaches_drive(FileHandle handle, const DriveLocation& disk) {
    struct stat st {};
    return ::fstat(handle, &st) == 0 && shares_storage(st, disk);
}

bool remove_output_file(const std::string& path, FileHandle handle) {
    struct stat named {}, opened {};
    if (::fstat(handle, &opened) != 0 || !S_ISREG(opened.st_mode)) return false;
    // Through a link the file written is the one the link leads to.
    char* real = ::realpath(path.c_str(), nullptr);
    if (!real) return false;
    std::string target = real;
    ::free(real);
    if (::stat(target.c_str(), &named) != 0) return false;
    if (named.st_dev != opened.st_dev || named.st_ino != opened.st_ino) return false;
    return ::unlink(target.c_str()) == 0;
}

bool is_regular(FileHandle handle) { return is_regular_file(handle); }

int64_t file_size(FileHandle handle) {
    struct stat st {};
    if (::fstat(handle, &st) != 0) return -1;
    return st.st_size;
}

void close_file(FileHandle handle) {
    if (handle >= 0) ::close(handle);
}

FileHandle duplicate_file(FileHandle handle) { return ::fcntl(handle, F_DUPFD_CLOEXEC, 3); }

int64_t file_length(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return -1;
    int64_t size = is_regular_file(fd) ? file_size(fd) : -1;
    close_keeping_errno(fd);
    return size;
}

bool remove_file(const std::string& path) { return ::unlink(path.c_str()) == 0; }

}  // namespace platform
