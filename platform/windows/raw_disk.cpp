// Raw disks on Windows: a physical drive ("\\.\PhysicalDriveN") or a disk
// image file, opened without the system's buffering and with write-through.
#include "platform/raw_disk.h"

#include <windows.h>
#include <winioctl.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <map>
#include <set>
#include <thread>
#include <vector>

#include "platform/drive_table.h"
#include "platform/fault_plan.h"
#include "platform/linux/memory_drive_backend.h"
#include "platform/windows/system_handles.h"

namespace platform {
namespace {

using windows::system_handle;

// What the platform remembers about an open drive beyond its handle.
struct OpenDrive {
    std::string path;
    int file_sector_size = 0;
    bool is_device = false;
    int64_t position = 0;
    HANDLE own_mark = nullptr;          // the named mutex that tells other copies of ours
    std::string mark_name;
    std::vector<HANDLE> locked_volumes;  // the disk's volumes, locked and dismounted
};

std::map<DiskHandle, OpenDrive>& open_drives() {
    static std::map<DiskHandle, OpenDrive> drives;
    return drives;
}

// The drives this process holds, by mark name: a second handle of ours on a
// held drive is refused as another program's would be.
std::set<std::string>& held_marks() {
    static std::set<std::string> marks;
    return marks;
}

OpenDrive* find(DiskHandle handle) {
    auto it = open_drives().find(handle);
    if (it == open_drives().end()) {
        errno = EBADF;
        return nullptr;
    }
    return &it->second;
}

DWORD desired_access(DiskAccess access) {
    switch (access) {
        case DiskAccess::read_only: return GENERIC_READ;
        case DiskAccess::write_only: return GENERIC_WRITE;
        case DiskAccess::read_write: return GENERIC_READ | GENERIC_WRITE;
    }
    return GENERIC_READ;
}

// Only disks and disk image files are drives: a folder, a console, a pipe
// or a printer named as one is refused.
bool check_disk_kind(const std::string& path, HANDLE handle, bool is_device) {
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
    (void)path;
    return true;
}

template <typename Answer>
bool ask_device(HANDLE handle, DWORD code, Answer* answer) {
    DWORD returned = 0;
    return ::DeviceIoControl(handle, code, nullptr, 0, answer, sizeof(Answer), &returned, nullptr) &&
           returned >= sizeof(Answer) / 2;
}

// The system's number of the physical disk behind the handle; -1 when it has
// none.  Only a device is asked: some systems answer for plain files too.
long disk_number(const OpenDrive& drive, HANDLE handle) {
    if (!drive.is_device) return -1;
    STORAGE_DEVICE_NUMBER number{};
    if (!ask_device(handle, IOCTL_STORAGE_GET_DEVICE_NUMBER, &number)) return -1;
    return static_cast<long>(number.DeviceNumber);
}

// The name that tells our other copies that this drive is held: the disk's
// number for a physical drive, the file's identity for an image.
std::string mark_name_of(const OpenDrive& drive, HANDLE handle) {
    if (long number = disk_number(drive, handle); number >= 0) return "Local\\quorbel-disk-" + std::to_string(number);
    windows::FileIdentity identity;
    if (windows::identity_of(handle, &identity))
        return "Local\\quorbel-file-" + std::to_string(identity.volume) + "-" + std::to_string(identity.index);
    std::string name = "Local\\quorbel-path-" + drive.path;
    std::replace(name.begin() + 6, name.end(), '\\', '/');
    return name;
}

bool take_mark(OpenDrive& drive, HANDLE handle) {
    std::string name = mark_name_of(drive, handle);
    if (held_marks().count(name)) {
        errno = EBUSY;
        return false;
    }
    HANDLE mark = ::CreateMutexA(nullptr, FALSE, name.c_str());
    if (!mark) {
        windows::set_errno_from_system();
        return false;
    }
    DWORD waited = ::WaitForSingleObject(mark, 0);
    if (waited != WAIT_OBJECT_0 && waited != WAIT_ABANDONED) {
        ::CloseHandle(mark);
        errno = EBUSY;
        return false;
    }
    drive.own_mark = mark;
    drive.mark_name = name;
    held_marks().insert(name);
    return true;
}

void release_mark(OpenDrive& drive) {
    if (!drive.own_mark) return;
    ::ReleaseMutex(drive.own_mark);
    ::CloseHandle(drive.own_mark);
    held_marks().erase(drive.mark_name);
    drive.own_mark = nullptr;
    drive.mark_name.clear();
}

void unlock_volumes(OpenDrive& drive) {
    for (HANDLE volume : drive.locked_volumes) {
        DWORD returned = 0;
        ::DeviceIoControl(volume, FSCTL_UNLOCK_VOLUME, nullptr, 0, nullptr, 0, &returned, nullptr);
        ::CloseHandle(volume);
    }
    drive.locked_volumes.clear();
}

// True when one of the volume's pieces lies on the disk.
bool volume_is_on_disk(HANDLE volume, long disk) {
    std::vector<unsigned char> answer(sizeof(VOLUME_DISK_EXTENTS) + 31 * sizeof(DISK_EXTENT));
    DWORD returned = 0;
    if (!::DeviceIoControl(volume, IOCTL_VOLUME_GET_VOLUME_DISK_EXTENTS, nullptr, 0, answer.data(),
                           static_cast<DWORD>(answer.size()), &returned, nullptr))
        return false;
    const auto* extents = reinterpret_cast<const VOLUME_DISK_EXTENTS*>(answer.data());
    for (DWORD i = 0; i < extents->NumberOfDiskExtents && i < 32; ++i)
        if (static_cast<long>(extents->Extents[i].DiskNumber) == disk) return true;
    return false;
}

// Locks and dismounts every volume of the physical disk, so that no file
// system writes to it (or reads stale data from it) while it is changed.
// A volume in use by an open file refuses the lock: EBUSY.
bool lock_volumes(OpenDrive& drive, HANDLE handle) {
    long disk = disk_number(drive, handle);
    if (disk < 0) return true;  // an image file has no volumes the system mounted
    char name[MAX_PATH];
    HANDLE search = ::FindFirstVolumeA(name, MAX_PATH);
    if (search == INVALID_HANDLE_VALUE) return true;
    bool all_locked = true;
    do {
        std::string volume_path = name;
        if (!volume_path.empty() && volume_path.back() == '\\') volume_path.pop_back();
        HANDLE volume = ::CreateFileA(volume_path.c_str(), GENERIC_READ | GENERIC_WRITE,
                                      FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
        if (volume == INVALID_HANDLE_VALUE) continue;
        if (!volume_is_on_disk(volume, disk)) {
            ::CloseHandle(volume);
            continue;
        }
        DWORD returned = 0;
        if (!::DeviceIoControl(volume, FSCTL_LOCK_VOLUME, nullptr, 0, nullptr, 0, &returned, nullptr)) {
            ::CloseHandle(volume);
            all_locked = false;
            break;
        }
        ::DeviceIoControl(volume, FSCTL_DISMOUNT_VOLUME, nullptr, 0, nullptr, 0, &returned, nullptr);
        drive.locked_volumes.push_back(volume);
    } while (::FindNextVolumeA(search, name, MAX_PATH));
    ::FindVolumeClose(search);
    if (!all_locked) {
        unlock_volumes(drive);
        errno = EBUSY;
    }
    return all_locked;
}

// How long a lock waits for a volume whose files are being closed, and how
// often it looks again.  Another copy of our programs is refused at once.
constexpr std::chrono::seconds kLongestWait{10};
constexpr std::chrono::milliseconds kRetryPause{50};

// The unit a shortened transfer keeps whole: the drive's sector.
size_t transfer_unit(DiskHandle handle) {
    int size = drive_sector_size(handle);
    return size > 0 ? static_cast<size_t>(size) : 1;
}

// Unbuffered transfers must start on a sector and move whole sectors.  The
// system checks this on a real disk only, so it is checked here too: a
// physical drive in its own sectors, an image file in the 512-byte units
// the system asks of unbuffered files (as Linux does of image files), so
// that a transfer refused by a real disk is refused under test as well.
bool aligned_transfer(DiskHandle handle, const OpenDrive& drive, size_t count) {
    size_t unit = drive.is_device ? transfer_unit(handle) : 512;
    if (count % unit != 0 || static_cast<uint64_t>(drive.position) % unit != 0) {
        errno = EINVAL;
        return false;
    }
    return true;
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

int64_t transfer(DiskHandle handle, OpenDrive& drive, windows::Direction direction, void* buffer, size_t count) {
    HANDLE system = system_handle(handle);
    void* target = buffer;
    if (reinterpret_cast<uintptr_t>(buffer) % transfer_unit(handle) != 0) {
        target = bounce_buffer(count);
        if (!target) {
            errno = ENOMEM;
            return -1;
        }
        if (direction == windows::Direction::write) std::memcpy(target, buffer, count);
    }
    int64_t moved = windows::transfer_all(system, direction, target, count);
    if (moved > 0 && target != buffer && direction == windows::Direction::read)
        std::memcpy(buffer, target, static_cast<size_t>(moved));
    if (moved > 0) drive.position += moved;
    return moved;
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
    FaultAction fault = inject_fault(FaultOp::open);
    if (memory_backend::owns_path(drive.path)) return memory_backend::open(drive.path, access, fault);
    if (fault != FaultAction::proceed) return kInvalidDiskHandle;
    if (drive.refusal != 0) {
        errno = drive.refusal;
        return kInvalidDiskHandle;
    }
    const bool is_device = windows::is_device_path(drive.path);
    DWORD attributes = is_device ? INVALID_FILE_ATTRIBUTES : ::GetFileAttributesA(drive.path.c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY)) {
        errno = EISDIR;
        return kInvalidDiskHandle;
    }
    // Others may go on reading and writing; exclusive use is lock_drive's.
    HANDLE handle = ::CreateFileA(drive.path.c_str(), desired_access(access), FILE_SHARE_READ | FILE_SHARE_WRITE,
                                  nullptr, OPEN_EXISTING, FILE_FLAG_NO_BUFFERING | FILE_FLAG_WRITE_THROUGH, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        windows::set_errno_from_system();
        return kInvalidDiskHandle;
    }
    if (!check_disk_kind(drive.path, handle, is_device)) {
        int saved = errno;
        ::CloseHandle(handle);
        errno = saved;
        return kInvalidDiskHandle;
    }
    DiskHandle number = windows::register_handle(handle);
    open_drives()[number] = OpenDrive{drive.path, drive.file_sector_size, is_device, 0, nullptr, {}, {}};
    return number;
}

bool lock_drive(DiskHandle handle) {
    FaultAction fault = inject_fault(FaultOp::lock);
    if (memory_backend::owns_handle(handle)) return memory_backend::lock(handle, fault);
    OpenDrive* drive = find(handle);
    if (!drive) return false;
    if (fault != FaultAction::proceed) return false;
    if (drive->own_mark) return true;
    HANDLE system = system_handle(handle);
    if (!take_mark(*drive, system)) return false;
    const auto give_up_at = std::chrono::steady_clock::now() + kLongestWait;
    while (!lock_volumes(*drive, system)) {
        if (std::chrono::steady_clock::now() >= give_up_at) {
            release_mark(*drive);
            errno = EBUSY;
            return false;
        }
        std::this_thread::sleep_for(kRetryPause);
    }
    return true;
}

bool unlock_drive(DiskHandle handle) {
    if (memory_backend::owns_handle(handle)) return memory_backend::unlock(handle);
    OpenDrive* drive = find(handle);
    if (!drive) return false;
    unlock_volumes(*drive);
    release_mark(*drive);
    return true;
}

int drive_sector_size(DiskHandle handle) {
    if (memory_backend::owns_handle(handle)) return memory_backend::sector_size(handle);
    OpenDrive* drive = find(handle);
    if (!drive) return -1;
    HANDLE system = system_handle(handle);
    DISK_GEOMETRY_EX geometry_ex{};
    if (ask_device(system, IOCTL_DISK_GET_DRIVE_GEOMETRY_EX, &geometry_ex))
        return static_cast<int>(geometry_ex.Geometry.BytesPerSector);
    DISK_GEOMETRY geometry{};
    if (ask_device(system, IOCTL_DISK_GET_DRIVE_GEOMETRY, &geometry)) return static_cast<int>(geometry.BytesPerSector);
    // An image file (also one a physical drive's name leads to) has the
    // sector size its drive entry gives.
    return drive->file_sector_size > 0 ? drive->file_sector_size : 512;
}

int64_t drive_size(DiskHandle handle) {
    if (memory_backend::owns_handle(handle)) return memory_backend::size(handle);
    if (!find(handle)) return -1;
    HANDLE system = system_handle(handle);
    GET_LENGTH_INFORMATION length{};
    if (ask_device(system, IOCTL_DISK_GET_LENGTH_INFO, &length)) return length.Length.QuadPart;
    LARGE_INTEGER size{};
    if (!::GetFileSizeEx(system, &size)) {
        windows::set_errno_from_system();
        return -1;
    }
    return size.QuadPart;
}

bool seek_drive(DiskHandle handle, int64_t offset) {
    FaultAction fault = inject_fault(FaultOp::seek);
    if (memory_backend::owns_handle(handle)) return memory_backend::seek(handle, offset, fault);
    OpenDrive* drive = find(handle);
    if (!drive) return false;
    if (fault != FaultAction::proceed) return false;
    if (offset < 0) {
        errno = EINVAL;
        return false;
    }
    LARGE_INTEGER to{};
    to.QuadPart = offset;
    if (!::SetFilePointerEx(system_handle(handle), to, nullptr, FILE_BEGIN)) {
        windows::set_errno_from_system();
        return false;
    }
    drive->position = offset;
    return true;
}

namespace {

// A read or a write after the fault plan has had its say: the buffer and the
// alignment checked, a shortened count cut to whole sectors.
int64_t checked_transfer(DiskHandle handle, FaultAction fault, windows::Direction direction, void* buffer,
                         size_t count) {
    OpenDrive* drive = find(handle);
    if (!drive) return -1;
    if (fault == FaultAction::fail) return -1;
    if (!buffer) {
        errno = EFAULT;
        return -1;
    }
    if (!aligned_transfer(handle, *drive, count)) return -1;
    if (fault == FaultAction::shorten) count = short_count(count, transfer_unit(handle));
    return transfer(handle, *drive, direction, buffer, count);
}

}  // namespace

int64_t read_drive(DiskHandle handle, void* buffer, size_t count) {
    FaultAction fault = inject_fault(FaultOp::read);
    if (memory_backend::owns_handle(handle)) return memory_backend::read(handle, buffer, count, fault);
    return checked_transfer(handle, fault, windows::Direction::read, buffer, count);
}

int64_t write_drive(DiskHandle handle, const void* buffer, size_t count) {
    FaultAction fault = inject_fault(FaultOp::write);
    if (memory_backend::owns_handle(handle)) return memory_backend::write(handle, buffer, count, fault);
    return checked_transfer(handle, fault, windows::Direction::write, const_cast<void*>(buffer), count);
}

void close_drive(DiskHandle handle) {
    if (memory_backend::owns_handle(handle)) return memory_backend::close(handle);
    OpenDrive* drive = find(handle);
    if (!drive) return;
    unlock_volumes(*drive);
    release_mark(*drive);
    open_drives().erase(handle);
    windows::close_handle(handle);
}

void* allocate_transfer_buffer(size_t size) {
    return ::VirtualAlloc(nullptr, size, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE);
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
