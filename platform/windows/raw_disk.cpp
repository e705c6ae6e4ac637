// Raw disks on Windows: a physical drive ("\\.\PhysicalDriveN") or a disk
// image file, opened without the system's buffering and with write-through.
#include "platform/raw_disk.h"

#include <windows.h>
#include <winioctl.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <set>
#include <utility>
#include <vector>

#include "platform/disk_service.h"
#include "platform/drive_table.h"
#include "platform/portable/lock_wait.h"
#include "platform/windows/system_disk.h"
#include "platform/windows/system_handles.h"

namespace platform {
namespace {

// The drives this process holds, by mark name: a second handle of ours on a
// held drive is refused as another program's would be.
std::set<std::string>& held_marks() {
    static std::set<std::string> marks;
    return marks;
}

DWORD desired_access(DiskAccess access) {
    switch (access) {
        case DiskAccess::read_only: return GENERIC_READ;
        case DiskAccess::write_only: return GENERIC_WRITE;
        case DiskAccess::read_write:
        case DiskAccess::read_write_deferred: return GENERIC_READ | GENERIC_WRITE;
    }
    return GENERIC_READ;
}

// Only disks and disk image files are drives: a folder, a console, a pipe
// or a printer named as one is refused.
bool check_disk_kind(HANDLE handle, bool is_device) {
    if (is_device) return true;
    if (::GetFileType(handle) != FILE_TYPE_DISK) {
        errno = kNotADiskError;
        return false;
    }
    BY_HANDLE_FILE_INFORMATION info{};
    if (::GetFileInformationByHandle(handle, &info) && (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) {
        errno = EISDIR;
        return false;
    }
    return true;
}

template <typename Answer>
bool ask_device(HANDLE handle, DWORD code, Answer* answer) {
    DWORD returned = 0;
    return ::DeviceIoControl(handle, code, nullptr, 0, answer, sizeof(Answer), &returned, nullptr) &&
           returned >= sizeof(Answer) / 2;
}

// A buffer that does not start on a sector boundary goes through this one.
unsigned char* bounce_buffer(size_t size) {
    static unsigned char* memory = nullptr;
    static size_t capacity = 0;
    if (size > capacity) {
        if (memory) ::VirtualFree(memory, 0, MEM_RELEASE);
        memory = static_cast<unsigned char*>(::VirtualAlloc(nullptr, size, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE));
        capacity = memory ? size : 0;
    }
    return memory;
}

// Physical drives and disk image files.
class SystemDiskOpener final : public DiskOpener {
public:
    std::unique_ptr<DiskDevice> open(const DriveLocation* drive, DiskAccess access, std::string*) override {
        if (!drive) {
            errno = ENOENT;
            return nullptr;
        }
        if (drive->refusal != 0) {
            errno = drive->refusal;
            return nullptr;
        }
        const bool is_device = windows::is_device_path(drive->path);
        DWORD attributes = is_device ? INVALID_FILE_ATTRIBUTES : ::GetFileAttributesA(drive->path.c_str());
        if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY)) {
            errno = EISDIR;
            return nullptr;
        }
        // Others may go on reading and writing; exclusive use is lock_drive's.
        // A deferred handle's writes may wait in the device's cache until
        // flush_drive; every other write is on the medium when it returns.
        const DWORD flags = FILE_FLAG_NO_BUFFERING |
                            (access == DiskAccess::read_write_deferred ? 0 : FILE_FLAG_WRITE_THROUGH);
        windows::OwnedHandle handle(::CreateFileA(drive->path.c_str(), desired_access(access),
                                                  FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, flags,
                                                  nullptr));
        if (!handle) {
            windows::set_errno_from_system();
            return nullptr;
        }
        if (!check_disk_kind(handle.get(), is_device)) return nullptr;
        return std::make_unique<SystemDisk>(SystemDisk::Opened{
            drive->path, windows::register_handle(handle.release()), drive->file_sector_size, is_device});
    }

    DriveKind kind(const DriveLocation& drive) override { return system_drive_kind(drive); }
};

}  // namespace

DiskOpener& system_disk_opener() {
    static auto* opener = new SystemDiskOpener;  // never destroyed: exit handlers open disks too
    return *opener;
}

// Windows has no disk service here: an administrator runs the installer.
bool needs_disk_service(const DriveLocation&) { return false; }
bool opened_through_disk_service(DiskHandle) { return false; }
std::shared_ptr<DiskService> system_disk_service() { return nullptr; }

HANDLE SystemDisk::system_handle() const { return windows::system_handle(opened_.number); }

// The system's number of the physical disk behind the handle; -1 when it has
// none.  Only a device is asked: some systems answer for plain files too.
long SystemDisk::disk_number() const {
    if (!opened_.is_device) return -1;
    STORAGE_DEVICE_NUMBER number{};
    if (!ask_device(system_handle(), IOCTL_STORAGE_GET_DEVICE_NUMBER, &number)) return -1;
    return static_cast<long>(number.DeviceNumber);
}

// The name that tells our other copies that this drive is held: the disk's
// number for a physical drive, the file's identity for an image.
std::string SystemDisk::mark_name() const {
    if (long number = disk_number(); number >= 0) return "Local\\quorbel-disk-" + std::to_string(number);
    windows::FileIdentity identity;
    if (windows::identity_of(system_handle(), &identity))
        return "Local\\quorbel-file-" + std::to_string(identity.volume) + "-" + std::to_string(identity.index);
    std::string name = "Local\\quorbel-path-" + opened_.path;
    std::replace(name.begin() + 6, name.end(), '\\', '/');
    return name;
}

bool SystemDisk::take_mark() {
    std::string name = mark_name();
    if (held_marks().count(name)) {
        errno = EBUSY;
        return false;
    }
    windows::OwnedHandle mark(::CreateMutexA(nullptr, FALSE, name.c_str()));
    if (!mark) {
        windows::set_errno_from_system();
        return false;
    }
    DWORD waited = ::WaitForSingleObject(mark.get(), 0);
    if (waited != WAIT_OBJECT_0 && waited != WAIT_ABANDONED) {
        errno = EBUSY;
        return false;
    }
    own_mark_ = std::move(mark);
    mark_name_ = name;
    held_marks().insert(name);
    return true;
}

void SystemDisk::release_mark() {
    if (!own_mark_) return;
    ::ReleaseMutex(own_mark_.get());
    own_mark_.reset();
    held_marks().erase(mark_name_);
    mark_name_.clear();
}

void SystemDisk::unlock_volumes() {
    for (const windows::OwnedHandle& volume : locked_volumes_) {
        DWORD returned = 0;
        ::DeviceIoControl(volume.get(), FSCTL_UNLOCK_VOLUME, nullptr, 0, nullptr, 0, &returned, nullptr);
    }
    locked_volumes_.clear();  // closes them
}

// Locks and dismounts every volume of the physical disk, so that no file
// system writes to it (or reads stale data from it) while it is changed.
// A volume in use by an open file refuses the lock: EBUSY.
bool SystemDisk::lock_volumes() {
    long disk = disk_number();
    if (disk < 0) return true;  // an image file has no volumes the system mounted
    char name[MAX_PATH];
    HANDLE search = ::FindFirstVolumeA(name, MAX_PATH);
    if (search == INVALID_HANDLE_VALUE) return true;
    bool all_locked = true;
    do {
        std::string volume_path = name;
        if (!volume_path.empty() && volume_path.back() == '\\') volume_path.pop_back();
        windows::OwnedHandle volume(::CreateFileA(volume_path.c_str(), GENERIC_READ | GENERIC_WRITE,
                                                  FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0,
                                                  nullptr));
        if (!volume || windows::volume_disks(volume.get()).count(disk) == 0) continue;
        DWORD returned = 0;
        if (!::DeviceIoControl(volume.get(), FSCTL_LOCK_VOLUME, nullptr, 0, nullptr, 0, &returned, nullptr)) {
            all_locked = false;
            break;
        }
        ::DeviceIoControl(volume.get(), FSCTL_DISMOUNT_VOLUME, nullptr, 0, nullptr, 0, &returned, nullptr);
        locked_volumes_.push_back(std::move(volume));
    } while (::FindNextVolumeA(search, name, MAX_PATH));
    ::FindVolumeClose(search);
    if (!all_locked) {
        unlock_volumes();
        errno = EBUSY;
    }
    return all_locked;
}

// The unit a transfer keeps whole: the drive's sector.
size_t SystemDisk::transfer_unit() {
    int size = sector_size();
    return size > 0 ? static_cast<size_t>(size) : 1;
}

// Unbuffered transfers must start on a sector and move whole sectors.  The
// system checks this on a real disk only, so it is checked here too: a
// physical drive in its own sectors, an image file in the 512-byte units
// the system asks of unbuffered files (as Linux does of image files), so
// that a transfer refused by a real disk is refused under test as well.
bool SystemDisk::aligned_transfer(size_t count) {
    size_t unit = opened_.is_device ? transfer_unit() : 512;
    if (count % unit != 0 || static_cast<uint64_t>(position_) % unit != 0) {
        errno = EINVAL;
        return false;
    }
    return true;
}

int64_t SystemDisk::transfer(windows::Direction direction, void* buffer, size_t count) {
    if (!buffer) {
        errno = EFAULT;
        return -1;
    }
    if (!aligned_transfer(count)) return -1;
    void* target = buffer;
    if (reinterpret_cast<uintptr_t>(buffer) % transfer_unit() != 0) {
        target = bounce_buffer(count);
        if (!target) {
            errno = ENOMEM;
            return -1;
        }
        if (direction == windows::Direction::write) std::memcpy(target, buffer, count);
    }
    int64_t moved = windows::transfer_all(system_handle(), direction, target, count);
    if (moved > 0 && target != buffer && direction == windows::Direction::read)
        std::memcpy(buffer, target, static_cast<size_t>(moved));
    if (moved > 0) position_ += moved;
    return moved;
}

// No disk service is asked on Windows (see below), so none has words to give.
bool SystemDisk::lock(std::string*) {
    if (own_mark_) return true;
    if (!take_mark()) return false;
    // A volume whose files are being closed is waited for; another copy of
    // our programs was refused at once (take_mark).
    if (wait_for_lock([this] { return lock_volumes() ? LockAttempt::taken : LockAttempt::wait; })) return true;
    release_mark();
    errno = EBUSY;
    return false;
}

bool SystemDisk::unlock() {
    unlock_volumes();
    release_mark();
    return true;
}

int SystemDisk::sector_size() {
    HANDLE system = system_handle();
    DISK_GEOMETRY_EX geometry_ex{};
    if (ask_device(system, IOCTL_DISK_GET_DRIVE_GEOMETRY_EX, &geometry_ex))
        return static_cast<int>(geometry_ex.Geometry.BytesPerSector);
    DISK_GEOMETRY geometry{};
    if (ask_device(system, IOCTL_DISK_GET_DRIVE_GEOMETRY, &geometry)) return static_cast<int>(geometry.BytesPerSector);
    // An image file (also one a physical drive's name leads to) has the
    // sector size its drive entry gives.
    return opened_.file_sector_size > 0 ? opened_.file_sector_size : 512;
}

int64_t SystemDisk::size() {
    HANDLE system = system_handle();
    GET_LENGTH_INFORMATION length{};
    if (ask_device(system, IOCTL_DISK_GET_LENGTH_INFO, &length)) return length.Length.QuadPart;
    LARGE_INTEGER size{};
    if (!::GetFileSizeEx(system, &size)) {
        windows::set_errno_from_system();
        return -1;
    }
    return size.QuadPart;
}

bool SystemDisk::seek(int64_t offset) {
    if (offset < 0) {
        errno = EINVAL;
        return false;
    }
    LARGE_INTEGER to{};
    to.QuadPart = offset;
    if (!::SetFilePointerEx(system_handle(), to, nullptr, FILE_BEGIN)) {
        windows::set_errno_from_system();
        return false;
    }
    position_ = offset;
    return true;
}

int64_t SystemDisk::read(void* buffer, size_t count) {
    return transfer(windows::Direction::read, buffer, count);
}

int64_t SystemDisk::write(const void* buffer, size_t count) {
    return transfer(windows::Direction::write, const_cast<void*>(buffer), count);
}

bool SystemDisk::flush() {
    if (!::FlushFileBuffers(system_handle())) {
        windows::set_errno_from_system();
        return false;
    }
    return true;
}

SystemDisk::~SystemDisk() {
    unlock_volumes();
    release_mark();
    windows::close_handle(opened_.number);
}

void* allocate_transfer_buffer(size_t size) {
    return ::VirtualAlloc(nullptr, size, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE);
}

void release_transfer_buffer(void* memory, size_t) {
    if (memory) ::VirtualFree(memory, 0, MEM_RELEASE);
}

int last_error() { return errno; }

// The C library's words, where it has some; for the codes it has none for,
// our own.
std::string error_text(int code) {
    if (code == 0) return {};
    switch (code) {
        case EOVERFLOW: return "Value too large for defined data type\n";
        case ELOOP: return "Too many levels of symbolic links\n";
        case ETIMEDOUT: return "Connection timed out\n";
        default: return std::string(std::strerror(code)) + "\n";
    }
}

}  // namespace platform
