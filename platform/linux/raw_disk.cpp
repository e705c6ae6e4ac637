#include "platform/raw_disk.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/disk_service.h"
#include "platform/disk_users.h"
#include "platform/drive_table.h"
#include "platform/linux/far_byte_locks.h"
#include "platform/linux/full_transfer.h"
#include "platform/linux/system_disk.h"
#include "platform/portable/lock_wait.h"

namespace platform {
namespace {

// No O_SYNC: a write that must be on the medium when it returns is
// followed by one flush of its own (SystemDisk::write).  O_SYNC on a disk
// without forced unit access costs two flushes per write, and a flush of a
// disk behind USB costs milliseconds.
int open_flags(DiskAccess access) {
    switch (access) {
        case DiskAccess::read_only: return O_RDONLY;
        case DiskAccess::write_only: return O_WRONLY;
        case DiskAccess::read_write:
        case DiskAccess::read_write_deferred: return O_RDWR;
    }
    return O_RDONLY;
}

bool writes_through(DiskAccess access) {
    return access == DiskAccess::write_only || access == DiskAccess::read_write;
}

bool flush_descriptor(int fd) {
    int result;
    do {
        result = ::fdatasync(fd);
    } while (result != 0 && errno == EINTR);
    return result == 0;
}

int open_unbuffered(const std::string& path, int flags) {
    int fd = ::open(path.c_str(), flags | O_DIRECT | O_CLOEXEC | O_NOCTTY);
    // tmpfs and some other file systems refuse O_DIRECT; the flush behind each
    // write still puts it on the medium before the call returns.
    if (fd < 0 && errno == EINVAL) fd = ::open(path.c_str(), flags | O_CLOEXEC | O_NOCTTY);
    return fd;
}

// A disk is a block device or a regular file (an image).  A folder, a FIFO, a
// socket or a character device is refused.
bool is_disk_kind(int fd, struct stat* st) {
    if (::fstat(fd, st) != 0) return false;
    if (S_ISBLK(st->st_mode) || S_ISREG(st->st_mode)) return true;
    errno = S_ISDIR(st->st_mode) ? EISDIR : kNotADiskError;
    return false;
}

// The mark our own programs set on a drive they hold: a one-byte
// open-file-description record lock far past any disk's end.  Record locks
// and flocks do not meet, so the mark neither blocks nor is blocked by the
// device manager's flock; another copy of our programs sees it and knows the
// holder will not let go soon.
struct flock own_mark(short type) { return far_locks::one_byte_lock(far_locks::kOwnMarkByte, type); }

// A read mark needs a readable descriptor, a write mark a writable one.
void set_own_mark(DiskHandle handle) {
    int saved = errno;
    int mode = ::fcntl(handle, F_GETFL);
    struct flock mark = own_mark((mode & O_ACCMODE) == O_WRONLY ? F_WRLCK : F_RDLCK);
    ::fcntl(handle, F_OFD_SETLK, &mark);
    errno = saved;
}

void clear_own_mark(DiskHandle handle) {
    struct flock mark = own_mark(F_UNLCK);
    ::fcntl(handle, F_OFD_SETLK, &mark);
}

// True when another handle, of this process or another, carries our mark.
bool marked_by_another_copy(DiskHandle handle) {
    struct flock probe = own_mark(F_WRLCK);
    return ::fcntl(handle, F_OFD_GETLK, &probe) == 0 && probe.l_type != F_UNLCK;
}

// The kernel's claim, asked of the disk service; a refusal by the system's
// policy is no holder to wait for.  The service's words for a refusal go to
// `service_words`.
int claim_through_service(const std::string& path, std::string* service_words) {
    std::shared_ptr<DiskService> service = disk_service();
    if (!service) {
        errno = EACCES;
        return -1;
    }
    std::string problem;
    int claim = service->open_device(path, DiskAccess::read_only, true, problem);
    if (claim < 0 && service_words) *service_words = problem;
    return claim;
}

// A descriptor handed down must allow what is asked of it, and a write
// through it must land where it is aimed: with O_APPEND every write would go
// to the end of the file instead.
bool allows(int fd, DiskAccess access) {
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0) return false;
    const int mode = flags & O_ACCMODE;
    if (access != DiskAccess::read_only && (flags & O_APPEND) != 0) return false;
    switch (access) {
        case DiskAccess::read_only: return mode == O_RDONLY || mode == O_RDWR;
        case DiskAccess::write_only: return mode == O_WRONLY || mode == O_RDWR;
        case DiskAccess::read_write:
        case DiskAccess::read_write_deferred: return mode == O_RDWR;
    }
    return false;
}

// A copy of a descriptor handed down ("fd:N"), checked again on the copy.
std::unique_ptr<DiskDevice> open_descriptor(const DriveLocation& location, DiskAccess access) {
    int fd = ::fcntl(location.descriptor, F_DUPFD_CLOEXEC, 3);
    if (fd < 0) return nullptr;
    struct stat st {};
    if (!is_disk_kind(fd, &st) || !allows(fd, access)) {
        int saved = S_ISBLK(st.st_mode) || S_ISREG(st.st_mode) ? EBADF : errno;
        ::close(fd);
        errno = saved;
        return nullptr;
    }
    // Every open of a disk starts at its first byte; a descriptor handed
    // down shares its position with whoever used it before.
    if (::lseek(fd, 0, SEEK_SET) != 0) {
        const int saved = errno;
        ::close(fd);
        errno = saved;
        return nullptr;
    }
    SystemDisk::Opened opened{location.path, fd, location.file_sector_size, S_ISBLK(st.st_mode)};
    opened.shared_file = true;
    opened.write_through = writes_through(access);
    return std::make_unique<SystemDisk>(std::move(opened));
}

// A block device this user may not open is asked of the disk service, when
// the program has one; its words for a refusal go to `service_words`.
int open_through_service(const std::string& path, DiskAccess access, std::string* service_words) {
    const int refused = errno;
    std::shared_ptr<DiskService> service = disk_service();
    struct stat st {};
    if (!service || ::stat(path.c_str(), &st) != 0 || !S_ISBLK(st.st_mode)) {
        errno = refused;
        return -1;
    }
    std::string problem;
    int fd = service->open_device(path, access, false, problem);
    if (fd < 0) {
        if (service_words) *service_words = problem;
        errno = refused;
        return -1;
    }
    // Kept away from the standard streams and from programs this one starts.
    int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
    ::close(fd);
    return moved;
}

}  // namespace

// One attempt at exclusive use: the kernel's claim on a block device, then
// the flock.  False with errno EBUSY while another holds either.
bool SystemDisk::try_lock(std::string* service_words) {
    if (opened_.is_block_device && claim_fd_ < 0 && !opened_.shared_file) {
        // O_EXCL on a block device asks the kernel for exclusive use; it is
        // refused with EBUSY while a partition is mounted or another claim holds.
        int claim = opened_.through_service ? claim_through_service(opened_.path, service_words)
                                            : ::open(opened_.path.c_str(), O_RDONLY | O_EXCL | O_CLOEXEC);
        if (claim < 0) return false;
        claim_fd_ = claim;
    }
    if (::flock(number(), LOCK_EX | LOCK_NB) != 0) {
        int saved = errno == EWOULDBLOCK ? EBUSY : errno;
        if (claim_fd_ >= 0) ::close(claim_fd_);
        claim_fd_ = -1;
        errno = saved;
        return false;
    }
    return true;
}

// A holder that will not let go while we wait: a mount or a device built on
// the disk (they stay until the user acts), or another copy of our programs
// (it holds the disk for its whole run, perhaps waiting for an answer).
bool SystemDisk::holder_stays() const {
    return marked_by_another_copy(number()) || has_lasting_users(opened_.path);
}

namespace {

// The system's disks: block devices and disk image files.
class SystemDiskOpener final : public DiskOpener {
public:
    std::unique_ptr<DiskDevice> open(const DriveLocation* location, DiskAccess access,
                                     std::string* service_words) override {
        if (!location) {
            errno = ENOENT;
            return nullptr;
        }
        if (location->refusal != 0) {
            errno = location->refusal;
            return nullptr;
        }
        if (location->descriptor >= 0) return open_descriptor(*location, access);
        // Non-blocking, so that a FIFO put where a disk was expected cannot hold
        // the open; what was opened is then checked on the descriptor itself.
        int fd = open_unbuffered(location->path, open_flags(access) | O_NONBLOCK);
        bool through_service = false;
        if (fd < 0 && (errno == EACCES || errno == EPERM)) {
            fd = open_through_service(location->path, access, service_words);
            through_service = fd >= 0;
        }
        if (fd < 0) return nullptr;
        struct stat st {};
        if (!is_disk_kind(fd, &st) || ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK) != 0) {
            int saved = errno;
            ::close(fd);
            errno = saved;
            return nullptr;
        }
        SystemDisk::Opened opened{location->path, fd, location->file_sector_size, S_ISBLK(st.st_mode)};
        opened.through_service = through_service;
        opened.write_through = writes_through(access);
        return std::make_unique<SystemDisk>(std::move(opened));
    }

    DriveKind kind(const DriveLocation& drive) override { return system_drive_kind(drive); }
};

}  // namespace

DiskOpener& system_disk_opener() {
    static auto* opener = new SystemDiskOpener;  // never destroyed: exit handlers open disks too
    return *opener;
}

// A short-lived holder, such as the device manager probing the disk after
// another program's write, is waited for; one that stays is refused.  The
// words of the disk service's last refusal of the claim, if it refused one
// while waiting, go to `service_words`.
bool SystemDisk::lock(std::string* service_words) {
    const bool taken = wait_for_lock([this, service_words] {
        if (try_lock(service_words)) return LockAttempt::taken;
        if (errno != EBUSY) return LockAttempt::refused;
        if (holder_stays()) {
            errno = EBUSY;
            return LockAttempt::refused;
        }
        return LockAttempt::wait;
    });
    if (!taken) return false;
    // Without the mark (a file system without record locks) the drive is
    // still held; another copy of ours then waits the bound before it gives up.
    set_own_mark(number());
    return true;
}

bool SystemDisk::unlock() {
    clear_own_mark(number());
    if (claim_fd_ >= 0) ::close(claim_fd_);
    claim_fd_ = -1;
    return ::flock(number(), LOCK_UN) == 0;
}

bool needs_disk_service(const DriveLocation& drive) {
    struct stat st {};
    if (!disk_service() || drive.descriptor >= 0 || ::stat(drive.path.c_str(), &st) != 0 || !S_ISBLK(st.st_mode))
        return false;
    return ::faccessat(AT_FDCWD, drive.path.c_str(), R_OK | W_OK, AT_EACCESS) != 0;
}

bool opened_through_disk_service(DiskHandle handle) {
    DiskDevice* device = disk_device(handle);
    SystemDisk* disk = device ? device->system_disk() : nullptr;
    return disk && disk->opened_through_service();
}

int SystemDisk::sector_size() {
    if (opened_.is_block_device) {
        int size = 0;
        if (::ioctl(number(), BLKSSZGET, &size) != 0) return -1;
        return size;
    }
    return opened_.file_sector_size > 0 ? opened_.file_sector_size : 512;
}

int64_t SystemDisk::size() {
    if (opened_.is_block_device) {
        uint64_t bytes = 0;
        if (::ioctl(number(), BLKGETSIZE64, &bytes) != 0) return -1;
        return static_cast<int64_t>(bytes);
    }
    struct stat st {};
    if (::fstat(number(), &st) != 0) return -1;
    return st.st_size;
}

int64_t SystemDisk::position() { return ::lseek(number(), 0, SEEK_CUR); }

bool SystemDisk::seek(int64_t offset) {
    if (offset < 0) {
        errno = EINVAL;
        return false;
    }
    return ::lseek(number(), static_cast<off_t>(offset), SEEK_SET) == static_cast<off_t>(offset);
}

int64_t SystemDisk::read(void* buffer, size_t count) {
    if (!buffer) {
        errno = EFAULT;
        return -1;
    }
    return detail::transfer_all(number(), detail::Direction::read, buffer, count);
}

// A write-through handle's write returns once its bytes are on the medium:
// the transfer, then one flush.  What a failed transfer moved is flushed as
// well, so that it is on the medium as far as it got; its error stays.
int64_t SystemDisk::write(const void* buffer, size_t count) {
    if (!buffer) {
        errno = EFAULT;
        return -1;
    }
    const int64_t moved = detail::transfer_all(number(), detail::Direction::write, const_cast<void*>(buffer), count);
    if (!opened_.write_through) return moved;
    if (moved < 0) {
        const int saved = errno;
        flush_descriptor(number());
        errno = saved;
        return moved;
    }
    return flush_descriptor(number()) ? moved : -1;
}

bool SystemDisk::flush() { return flush_descriptor(number()); }

// A handle opened for deferred writing is not flushed by closing it.
SystemDisk::~SystemDisk() {
    if (opened_.shared_file) unlock();  // other copies keep the open file, and its locks
    if (claim_fd_ >= 0) ::close(claim_fd_);
    ::close(number());
}

void* allocate_transfer_buffer(size_t size) {
    void* memory = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    return memory == MAP_FAILED ? nullptr : memory;
}

void release_transfer_buffer(void* memory, size_t size) {
    if (memory) ::munmap(memory, size);
}

int last_error() { return errno; }

std::string error_text(int code) {
    if (code == 0) return {};
    return std::string(std::strerror(code)) + "\n";
}

}  // namespace platform
