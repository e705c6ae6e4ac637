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
#include <vector>

#include "platform/disk_service.h"
#include "platform/disk_users.h"
#include "platform/drive_table.h"
#include "platform/fault_plan.h"
#include "platform/linux/full_transfer.h"
#include "platform/linux/memory_drive_backend.h"
#include "platform/linux/power_cut.h"
#include "platform/linux/raw_disk_claim.h"

namespace platform {
namespace {

// What the platform remembers about an open drive beyond its descriptor.
struct OpenDrive {
    std::string path;
    int file_sector_size = 0;
    bool is_block_device = false;
    int claim_fd = -1;  // the kernel's exclusive claim on a block device
    bool deferred = false;  // writes wait in the device's cache for flush_drive
    // A copy of a descriptor handed down ("fd:N"): other copies share its
    // open file, and with it the flock, which is therefore let go explicitly.
    // The kernel's claim is whatever the one who opened it asked for.
    bool shared_file = false;
    // Opened by the system's disk service for a user without the rights to
    // open the device; the claim is asked of the service as well.
    bool through_service = false;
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
        case DiskAccess::read_write_deferred: return O_RDWR;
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

// The kernel's claim, asked of the disk service; a refusal by the system's
// policy is no holder to wait for.
int claim_through_service(const std::string& path) {
    std::shared_ptr<DiskService> service = disk_service();
    if (!service) {
        errno = EACCES;
        return -1;
    }
    std::string problem;
    int claim = service->open_device(path, DiskAccess::read_only, true, problem);
    if (claim < 0) note_disk_service_problem(problem);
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
DiskHandle open_descriptor(const DriveLocation& location, DiskAccess access) {
    int fd = ::fcntl(location.descriptor, F_DUPFD_CLOEXEC, 3);
    if (fd < 0) return kInvalidDiskHandle;
    struct stat st {};
    if (!is_disk_kind(fd, &st) || !allows(fd, access)) {
        int saved = S_ISBLK(st.st_mode) || S_ISREG(st.st_mode) ? EBADF : errno;
        ::close(fd);
        errno = saved;
        return kInvalidDiskHandle;
    }
    // Every open of a disk starts at its first byte; a descriptor handed
    // down shares its position with whoever used it before.
    if (::lseek(fd, 0, SEEK_SET) != 0) {
        const int saved = errno;
        ::close(fd);
        errno = saved;
        return kInvalidDiskHandle;
    }
    OpenDrive drive{location.path, location.file_sector_size, S_ISBLK(st.st_mode), -1};
    drive.shared_file = true;
    drive.deferred = access == DiskAccess::read_write_deferred;
    open_drives()[fd] = drive;
    return fd;
}

// A block device this user may not open is asked of the disk service, when
// the program has one.
int open_through_service(const std::string& path, DiskAccess access) {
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
        note_disk_service_problem(problem);
        errno = refused;
        return -1;
    }
    // Kept away from the standard streams and from programs this one starts.
    int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
    ::close(fd);
    return moved;
}

// One attempt at exclusive use: the kernel's claim on a block device, then
// the flock.  False with errno EBUSY while another holds either.
bool try_lock(OpenDrive& drive, DiskHandle handle) {
    if (drive.is_block_device && drive.claim_fd < 0 && !drive.shared_file) {
        // O_EXCL on a block device asks the kernel for exclusive use; it is
        // refused with EBUSY while a partition is mounted or another claim holds.
        int claim = drive.through_service ? claim_through_service(drive.path)
                                          : ::open(drive.path.c_str(), O_RDONLY | O_EXCL | O_CLOEXEC);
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

// Puts `bytes` back at `offset` of the drive at `path`, for the power-cut
// model: through a descriptor of its own, since the handle may be closed by
// the time the power goes.
void put_back(const std::string& path, int64_t offset, const std::vector<unsigned char>& bytes) {
    int fd = open_unbuffered(path, O_WRONLY);
    if (fd < 0) return;
    void* aligned = nullptr;
    if (::posix_memalign(&aligned, 4096, bytes.size() + 4096) == 0) {
        std::memcpy(aligned, bytes.data(), bytes.size());
        ssize_t ignored = ::pwrite(fd, aligned, bytes.size(), static_cast<off_t>(offset));
        (void)ignored;
        ::fdatasync(fd);
        std::free(aligned);
    }
    ::close(fd);
}

// Notes what a deferred write of `count` bytes at the handle's position will
// replace, so that a simulated cut of the power can undo it.
void note_deferred_write(const OpenDrive& drive, DiskHandle handle, size_t count) {
    if (!drive.deferred || !detail::power_cut_armed()) return;
    const off_t at = ::lseek(handle, 0, SEEK_CUR);
    void* aligned = nullptr;
    if (at < 0 || ::posix_memalign(&aligned, 4096, count + 4096) != 0) return;
    ssize_t got = ::pread(handle, aligned, count, at);
    std::vector<unsigned char> before(static_cast<unsigned char*>(aligned),
                                      static_cast<unsigned char*>(aligned) + std::max<ssize_t>(got, 0));
    std::free(aligned);
    detail::note_unflushed_write(
        [path = drive.path, at, before = std::move(before)] { put_back(path, at, before); });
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
    note_disk_service_problem({});
    if (location->refusal != 0) {
        errno = location->refusal;
        return kInvalidDiskHandle;
    }
    if (location->descriptor >= 0) return open_descriptor(*location, access);
    // Non-blocking, so that a FIFO put where a disk was expected cannot hold
    // the open; what was opened is then checked on the descriptor itself.
    int fd = open_unbuffered(location->path, open_flags(access) | O_NONBLOCK);
    bool through_service = false;
    if (fd < 0 && (errno == EACCES || errno == EPERM)) {
        fd = open_through_service(location->path, access);
        through_service = fd >= 0;
    }
    if (fd < 0) return kInvalidDiskHandle;
    struct stat st {};
    if (!is_disk_kind(fd, &st) || ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK) != 0) {
        int saved = errno;
        ::close(fd);
        errno = saved;
        return kInvalidDiskHandle;
    }
    OpenDrive opened{location->path, location->file_sector_size, S_ISBLK(st.st_mode), -1};
    opened.deferred = access == DiskAccess::read_write_deferred;
    opened.through_service = through_service;
    open_drives()[fd] = opened;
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

bool opened_through_disk_service(DiskHandle handle) {
    auto it = open_drives().find(handle);
    return it != open_drives().end() && it->second.through_service;
}

std::string opened_drive_path(DiskHandle handle) {
    auto it = open_drives().find(handle);
    return it == open_drives().end() ? std::string() : it->second.path;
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
    int64_t moved = detail::transfer_all(handle, detail::Direction::read, buffer, count);
    if (fault == FaultAction::corrupt) corrupt_read(buffer, moved);
    return moved;
}

int64_t write_drive(DiskHandle handle, const void* buffer, size_t count) {
    FaultAction fault = inject_fault(FaultOp::write);
    if (memory_backend::owns_handle(handle)) return memory_backend::write(handle, buffer, count, fault);
    OpenDrive* drive = find(handle);
    if (!drive) return -1;
    if (fault == FaultAction::fail) return -1;
    if (!buffer) {
        errno = EFAULT;
        return -1;
    }
    if (fault == FaultAction::shorten) count = short_count(count, transfer_unit(handle));
    note_deferred_write(*drive, handle, count);
    return detail::transfer_all(handle, detail::Direction::write, const_cast<void*>(buffer), count);
}

bool flush_drive(DiskHandle handle) {
    FaultAction fault = inject_fault(FaultOp::flush);
    if (memory_backend::owns_handle(handle)) return memory_backend::flush(handle, fault);
    if (!find(handle)) return false;
    if (fault != FaultAction::proceed) return false;
    int result;
    do {
        result = ::fdatasync(handle);
    } while (result != 0 && errno == EINTR);
    if (result != 0) return false;
    detail::note_flushed();
    return true;
}

void close_drive(DiskHandle handle) {
    if (memory_backend::owns_handle(handle)) return memory_backend::close(handle);
    OpenDrive* drive = find(handle);
    if (!drive) return;
    if (drive->shared_file) unlock_drive(handle);  // other copies keep the open file, and its locks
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
