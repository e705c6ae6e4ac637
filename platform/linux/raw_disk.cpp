#include "platform/raw_disk.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <map>
#include <thread>

#include "platform/disk_users.h"
#include "platform/drive_table.h"
#include "platform/fault_plan.h"
#include "platform/linux/full_transfer.h"
#include "platform/linux/memory_drive_backend.h"
#include "platform/linux/raw_disk_claim.h"

namespace platform {
namespace {

// What the platform remembers about an open drive beyond its descriptor.
struct OpenDrive {
    std::string path;
    int file_sector_size = 0;
    bool is_block_device = false;
    int claim_fd = -1;  // the kernel's exclusive claim on a block device
};

std::map<DiskHandle, OpenDrive>& open_drives() {
    static std::map<DiskHandle, OpenDrive> drives;
    return drives;
}

int open_flags(DiskAccess access) {
    switch (access) {
        case DiskAccess::read_only: return O_RDONLY;
        case DiskAccess::write_only: return O_WRONLY | O_SYNC;
        case DiskAccess::read_write: return O_RDWR | O_SYNC;
    }
    return O_RDONLY;
}

int open_unbuffered(const std::string& path, int flags) {
    int fd = ::open(path.c_str(), flags | O_DIRECT | O_CLOEXEC | O_NOCTTY);
    // tmpfs and some other file systems refuse O_DIRECT; synchronous writes
    // alone still put every write on the medium before the call returns.
    if (fd < 0 && errno == EINVAL) fd = ::open(path.c_str(), flags | O_CLOEXEC | O_NOCTTY);
    return fd;
}

OpenDrive* find(DiskHandle handle) {
    auto it = open_drives().find(handle);
    if (it == open_drives().end()) {
        errno = EBADF;
        return nullptr;
    }
    return &it->second;
}

// A disk is a block device or a regular file (an image).  A folder, a FIFO, a
// socket or a character device is refused.
bool is_disk_kind(int fd, struct stat* st) {
    if (::fstat(fd, st) != 0) return false;
    if (S_ISBLK(st->st_mode) || S_ISREG(st->st_mode)) return true;
    errno = S_ISDIR(st->st_mode) ? EISDIR : kNotADiskError;
    return false;
}

// How long a lock waits for a holder that lets go by itself, and how often it
// looks again.  The device manager's probe after a write holds the disk for
// milliseconds, rarely a quarter of a second; a holder still there after ten
// seconds is taken to stay.
constexpr std::chrono::seconds kLongestWait{10};
constexpr std::chrono::milliseconds kRetryPause{50};

// The mark our own programs set on a drive they hold: a one-byte
// open-file-description record lock far past any disk's end.  Record locks
// and flocks do not meet, so the mark neither blocks nor is blocked by the
// device manager's flock; another copy of our programs sees it and knows the
// holder will not let go soon.
constexpr off_t kOwnMarkOffset = static_cast<off_t>(0x7FFF000000000000LL);

struct flock own_mark(short type) {
    struct flock mark {};
    mark.l_type = type;
    mark.l_whence = SEEK_SET;
    mark.l_start = kOwnMarkOffset;
    mark.l_len = 1;
    return mark;
}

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

// One attempt at exclusive use: the kernel's claim on a block device, then
// the flock.  False with errno EBUSY while another holds either.
bool try_lock(OpenDrive& drive, DiskHandle handle) {
    if (drive.is_block_device && drive.claim_fd < 0) {
        // O_EXCL on a block device asks the kernel for exclusive use; it is
        // refused with EBUSY while a partition is mounted or another claim holds.
        int claim = ::open(drive.path.c_str(), O_RDONLY | O_EXCL | O_CLOEXEC);
        if (claim < 0) return false;
        drive.claim_fd = claim;
    }
    if (::flock(handle, LOCK_EX | LOCK_NB) != 0) {
        int saved = errno == EWOULDBLOCK ? EBUSY : errno;
        if (drive.claim_fd >= 0) ::close(drive.claim_fd);
        drive.claim_fd = -1;
        errno = saved;
        return false;
    }
    return true;
}

// A holder that will not let go while we wait: a mount or a device built on
// the disk (they stay until the user acts), or another copy of our programs
// (it holds the disk for its whole run, perhaps waiting for an answer).
bool holder_stays(const OpenDrive& drive, DiskHandle handle) {
    return marked_by_another_copy(handle) || has_lasting_users(drive.path);
}

// The unit a shortened transfer keeps whole: the drive's sector.
size_t transfer_unit(DiskHandle handle) {
    int size = drive_sector_size(handle);
    return size > 0 ? static_cast<size_t>(size) : 1;
}

}  // namespace

DiskHandle open_drive(const std::string& name, DiskAccess access) {
    auto location = resolve_drive(name);
    if (location) return open_drive(*location, access);
    if (inject_fault(FaultOp::open) != FaultAction::proceed) return kInvalidDiskHandle;
    errno = ENOENT;
    return kInvalidDiskHandle;
}

DiskHandle open_drive(const DriveLocation& drive, DiskAccess access) {
    const DriveLocation* location = &drive;
    FaultAction fault = inject_fault(FaultOp::open);
    if (memory_backend::owns_path(location->path)) return memory_backend::open(location->path, access, fault);
    if (fault != FaultAction::proceed) return kInvalidDiskHandle;
    if (location->refusal != 0) {
        errno = location->refusal;
        return kInvalidDiskHandle;
    }
    // Non-blocking, so that a FIFO put where a disk was expected cannot hold
    // the open; what was opened is then checked on the descriptor itself.
    int fd = open_unbuffered(location->path, open_flags(access) | O_NONBLOCK);
    if (fd < 0) return kInvalidDiskHandle;
    struct stat st {};
    if (!is_disk_kind(fd, &st) || ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK) != 0) {
        int saved = errno;
        ::close(fd);
        errno = saved;
        return kInvalidDiskHandle;
    }
    open_drives()[fd] = OpenDrive{location->path, location->file_sector_size, S_ISBLK(st.st_mode), -1};
    return fd;
}

// A short-lived holder, such as the device manager probing the disk after
// another program's write, is waited for; one that stays is refused.
bool lock_drive(DiskHandle handle) {
    FaultAction fault = inject_fault(FaultOp::lock);
    if (memory_backend::owns_handle(handle)) return memory_backend::lock(handle, fault);
    OpenDrive* drive = find(handle);
    if (!drive) return false;
    if (fault != FaultAction::proceed) return false;
    const auto give_up_at = std::chrono::steady_clock::now() + kLongestWait;
    while (!try_lock(*drive, handle)) {
        if (errno != EBUSY) return false;
        if (std::chrono::steady_clock::now() >= give_up_at || holder_stays(*drive, handle)) {
            errno = EBUSY;
            return false;
        }
        std::this_thread::sleep_for(kRetryPause);
    }
    // Without the mark (a file system without record locks) the drive is
    // still held; another copy of ours then waits the bound before it gives up.
    set_own_mark(handle);
    return true;
}

bool unlock_drive(DiskHandle handle) {
    if (memory_backend::owns_handle(handle)) return memory_backend::unlock(handle);
    OpenDrive* drive = find(handle);
    if (!drive) return false;
    clear_own_mark(handle);
    if (drive->claim_fd >= 0) ::close(drive->claim_fd);
    drive->claim_fd = -1;
    return ::flock(handle, LOCK_UN) == 0;
}

int claim_descriptor(DiskHandle handle) {
    auto it = open_drives().find(handle);
    return it == open_drives().end() ? -1 : it->second.claim_fd;
}

int drive_sector_size(DiskHandle handle) {
    if (memory_backend::owns_handle(handle)) return memory_backend::sector_size(handle);
    OpenDrive* drive = find(handle);
    if (!drive) return -1;
    if (drive->is_block_device) {
        int size = 0;
        if (::ioctl(handle, BLKSSZGET, &size) != 0) return -1;
        return size;
    }
    return drive->file_sector_size > 0 ? drive->file_sector_size : 512;
}

int64_t drive_size(DiskHandle handle) {
    if (memory_backend::owns_handle(handle)) return memory_backend::size(handle);
    OpenDrive* drive = find(handle);
    if (!drive) return -1;
    if (drive->is_block_device) {
        uint64_t bytes = 0;
        if (::ioctl(handle, BLKGETSIZE64, &bytes) != 0) return -1;
        return static_cast<int64_t>(bytes);
    }
    struct stat st {};
    if (::fstat(handle, &st) != 0) return -1;
    return st.st_size;
}

bool seek_drive(DiskHandle handle, int64_t offset) {
    FaultAction fault = inject_fault(FaultOp::seek);
    if (memory_backend::owns_handle(handle)) return memory_backend::seek(handle, offset, fault);
    if (!find(handle)) return false;
    if (fault != FaultAction::proceed) return false;
    if (offset < 0) {
        errno = EINVAL;
        return false;
    }
    return ::lseek(handle, static_cast<off_t>(offset), SEEK_SET) == static_cast<off_t>(offset);
}

int64_t read_drive(DiskHandle handle, void* buffer, size_t count) {
    FaultAction fault = inject_fault(FaultOp::read);
    if (memory_backend::owns_handle(handle)) return memory_backend::read(handle, buffer, count, fault);
    if (!find(handle)) return -1;
    if (fault == FaultAction::fail) return -1;
    if (!buffer) {
        errno = EFAULT;
        return -1;
    }
    if (fault == FaultAction::shorten) count = short_count(count, transfer_unit(handle));
    return detail::transfer_all(handle, detail::Direction::read, buffer, count);
}

int64_t write_drive(DiskHandle handle, const void* buffer, size_t count) {
    FaultAction fault = inject_fault(FaultOp::write);
    if (memory_backend::owns_handle(handle)) return memory_backend::write(handle, buffer, count, fault);
    if (!find(handle)) return -1;
    if (fault == FaultAction::fail) return -1;
    if (!buffer) {
        errno = EFAULT;
        return -1;
    }
    if (fault == FaultAction::shorten) count = short_count(count, transfer_unit(handle));
    return detail::transfer_all(handle, detail::Direction::write, const_cast<void*>(buffer), count);
}

void close_drive(DiskHandle handle) {
    if (memory_backend::owns_handle(handle)) return memory_backend::close(handle);
    OpenDrive* drive = find(handle);
    if (!drive) return;
    if (drive->claim_fd >= 0) ::close(drive->claim_fd);
    open_drives().erase(handle);
    ::close(handle);
}

void* allocate_transfer_buffer(size_t size) {
    void* memory = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    return memory == MAP_FAILED ? nullptr : memory;
}

int last_error() { return errno; }

std::string error_text(int code) {
    if (code == 0) return {};
    return std::string(std::strerror(code)) + "\n";
}

}  // namespace platform
