#include "platform/files.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/fault_plan.h"

namespace platform {
namespace {

int open_flags(FileMode mode, bool follow_links) {
    int flags = O_CLOEXEC;
    if (!follow_links) flags |= O_NOFOLLOW;
    switch (mode) {
        case FileMode::read: return flags | O_RDONLY;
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

}  // namespace

FileHandle open_file(const std::string& path, FileMode mode, bool follow_links, unsigned permissions) {
    if (inject_fault(FaultOp::open) != FaultAction::proceed) return kInvalidFileHandle;
    int fd = ::open(path.c_str(), open_flags(mode, follow_links), static_cast<mode_t>(permissions));
    if (fd < 0) return kInvalidFileHandle;
    if (!is_regular_file(fd)) {
        close_keeping_errno(fd);
        return kInvalidFileHandle;
    }
    const int lock = mode == FileMode::read ? LOCK_SH : LOCK_EX;
    if (::flock(fd, lock | LOCK_NB) != 0) {
        if (errno == EWOULDBLOCK) errno = EBUSY;
        close_keeping_errno(fd);
        return kInvalidFileHandle;
    }
    return fd;
}

bool seek_file(FileHandle handle, int64_t offset) {
    if (inject_fault(FaultOp::seek) != FaultAction::proceed) return false;
    if (offset < 0) {
        errno = EINVAL;
        return false;
    }
    return ::lseek(handle, static_cast<off_t>(offset), SEEK_SET) == static_cast<off_t>(offset);
}

int64_t read_file(FileHandle handle, void* buffer, size_t count) {
    FaultAction fault = inject_fault(FaultOp::read);
    if (fault == FaultAction::fail) return -1;
    if (fault == FaultAction::shorten) count = short_count(count, 1);
    size_t done = 0;
    while (done < count) {
        ssize_t got = ::read(handle, static_cast<char*>(buffer) + done, count - done);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return -1;
        if (got == 0) break;
        done += static_cast<size_t>(got);
    }
    return static_cast<int64_t>(done);
}

int64_t write_file(FileHandle handle, const void* buffer, size_t count) {
    FaultAction fault = inject_fault(FaultOp::write);
    if (fault == FaultAction::fail) return -1;
    if (fault == FaultAction::shorten) count = short_count(count, 1);
    size_t done = 0;
    while (done < count) {
        ssize_t put = ::write(handle, static_cast<const char*>(buffer) + done, count - done);
        if (put < 0 && errno == EINTR) continue;
        if (put < 0) return -1;
        if (put == 0) break;
        done += static_cast<size_t>(put);
    }
    return static_cast<int64_t>(done);
}

int64_t file_size(FileHandle handle) {
    struct stat st {};
    if (::fstat(handle, &st) != 0) return -1;
    return st.st_size;
}

void close_file(FileHandle handle) {
    if (handle >= 0) ::close(handle);
}

int64_t file_length(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return -1;
    int64_t size = is_regular_file(fd) ? file_size(fd) : -1;
    close_keeping_errno(fd);
    return size;
}

bool remove_file(const std::string& path) { return ::unlink(path.c_str()) == 0; }

}  // namespace platform
