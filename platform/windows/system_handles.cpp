/*
 * Keeps Windows handles behind small integer numbers and turns system errors into errno values, so
 * that callers can work as they would with descriptors. register_handle puts a handle into one
 * table shared by the process, system_handle lends it out by number, and close_handle takes it out
 * and closes it. The transfer, identity and file-kind functions work on the lent handle itself. A
 * mutex guards the table only, not the use of a handle after lookup, so a number must not be
 * closed while another thread still uses its handle.
 */
#include "platform/windows/system_handles.h"

#include <winioctl.h>

#include <cerrno>
#include <map>
#include <mutex>
#include <utility>
#include <vector>

namespace platform::windows {
namespace {

// Two threads may use it at once (the backup writes its copy on a second
// thread while it reads the iPod).
struct HandleTable {
    std::mutex mutex;
    std::map<int, OwnedHandle> handles;
    // Only counts up, so a closed number is not given out again and a stale one finds nothing.
    int next = 3;
};

HandleTable& table() {
    static HandleTable handles;
    return handles;
}

// Several system codes share one errno value, so the exact cause is lost here; codes not listed
// become EIO.
int errno_for(DWORD code) {
    switch (code) {
        case ERROR_FILE_NOT_FOUND:
        case ERROR_PATH_NOT_FOUND:
        case ERROR_INVALID_DRIVE:
        case ERROR_BAD_NETPATH:
        case ERROR_BAD_PATHNAME: return ENOENT;
        case ERROR_ACCESS_DENIED:
        case ERROR_PRIVILEGE_NOT_HELD: return EACCES;
        case ERROR_WRITE_PROTECT: return EROFS;
        case ERROR_SHARING_VIOLATION:
        case ERROR_LOCK_VIOLATION:
        case ERROR_LOCK_FAILED:
        case ERROR_BUSY: return EBUSY;
        case ERROR_FILE_EXISTS:
        case ERROR_ALREADY_EXISTS: return EEXIST;
        case ERROR_DISK_FULL:
        case ERROR_HANDLE_DISK_FULL: return ENOSPC;
        case ERROR_INVALID_HANDLE: return EBADF;
        case ERROR_NOT_ENOUGH_MEMORY:
        case ERROR_OUTOFMEMORY: return ENOMEM;
        case ERROR_FILENAME_EXCED_RANGE: return ENAMETOOLONG;
        case ERROR_DIRECTORY: return ENOTDIR;
        case ERROR_BAD_EXE_FORMAT:
        case ERROR_EXE_MACHINE_TYPE_MISMATCH: return ENOEXEC;
        case ERROR_NOT_READY:
        case ERROR_DEV_NOT_EXIST: return ENODEV;
        case ERROR_INVALID_PARAMETER:
        case ERROR_INVALID_NAME:
        case ERROR_NEGATIVE_SEEK: return EINVAL;
        default: return EIO;
    }
}

}  // namespace

void OwnedHandle::reset(HANDLE handle) {
    if (*this) {
        // Closing must not disturb the error being reported: a function may set errno and then
        // return while its handle is closed.
        const int saved_errno = errno;
        const DWORD saved_error = ::GetLastError();
        ::CloseHandle(handle_);
        ::SetLastError(saved_error);
        errno = saved_errno;
    }
    handle_ = handle;
}

// Takes ownership: the caller must not close the handle itself, only pass the number to
// close_handle.
int register_handle(HANDLE handle) {
    HandleTable& t = table();
    const std::lock_guard<std::mutex> hold(t.mutex);
    int number = t.next++;
    t.handles[number] = OwnedHandle(handle);
    return number;
}

// The handle is lent, not given: it stays valid until close_handle is called for its number.
HANDLE system_handle(int number) {
    HandleTable& t = table();
    const std::lock_guard<std::mutex> hold(t.mutex);
    auto it = t.handles.find(number);
    if (it == t.handles.end()) {
        errno = EBADF;
        return INVALID_HANDLE_VALUE;
    }
    return it->second.get();
}

void close_handle(int number) {
    // Locals are destroyed in reverse order, so being declared before the lock makes this one
    // close after the mutex is released.
    OwnedHandle handle;  // closed outside the table's lock
    HandleTable& t = table();
    const std::lock_guard<std::mutex> hold(t.mutex);
    auto it = t.handles.find(number);
    // An unknown or already closed number is ignored.
    if (it == t.handles.end()) return;
    handle = std::move(it->second);
    t.handles.erase(it);
}

// Call it straight after the failing call, before another one replaces the last error.
int set_errno_from_system() { return set_errno_from_system(::GetLastError()); }

int set_errno_from_system(DWORD code) {
    errno = errno_for(code);
    return errno;
}

int64_t transfer_all(HANDLE handle, Direction direction, void* buffer, size_t count) {
    // One call moves at most this much; larger counts go in pieces.
    constexpr size_t kLargestPiece = size_t{1} << 30;
    auto* bytes = static_cast<unsigned char*>(buffer);
    size_t done = 0;
    while (done < count) {
        DWORD piece = static_cast<DWORD>(std::min(count - done, kLargestPiece));
        DWORD moved = 0;
        BOOL ok = direction == Direction::read ? ::ReadFile(handle, bytes + done, piece, &moved, nullptr)
                                               : ::WriteFile(handle, bytes + done, piece, &moved, nullptr);
        if (!ok) {
            // Also after some bytes: a disk that filled is named as such.
            set_errno_from_system();
            if (done == 0) return -1;
            break;
        }
        // A read at the end of a file succeeds with zero bytes; without this the loop would not
        // end.
        if (moved == 0) break;
        done += moved;
    }
    return static_cast<int64_t>(done);
}

bool identity_of(HANDLE handle, FileIdentity* identity) {
    BY_HANDLE_FILE_INFORMATION info{};
    if (!::GetFileInformationByHandle(handle, &info)) return false;
    identity->volume = info.dwVolumeSerialNumber;
    // Widened before the shift, as a 32-bit value cannot be shifted by 32. High 1 and low 2 give
    // 4294967298.
    identity->index = (uint64_t{info.nFileIndexHigh} << 32) | info.nFileIndexLow;
    return true;
}

bool identity_of(const std::string& path, FileIdentity* identity) {
    // Zero access with backup semantics opens files and folders alike, held
    // by nobody else's share mode.
    const OwnedHandle handle(::CreateFileA(path.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                           nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    return handle && identity_of(handle.get(), identity);
}

// On refusal errno tells why: EINVAL for a pipe or console, EISDIR for a folder.
bool is_regular_file(HANDLE handle) {
    if (::GetFileType(handle) != FILE_TYPE_DISK) {
        errno = EINVAL;
        return false;
    }
    BY_HANDLE_FILE_INFORMATION info{};
    if (!::GetFileInformationByHandle(handle, &info)) {
        set_errno_from_system();
        return false;
    }
    if (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
        errno = EISDIR;
        return false;
    }
    return true;
}

// Useful only on a handle opened with FILE_FLAG_OPEN_REPARSE_POINT; otherwise the target is asked.
// Junctions and other reparse points count as links too.
bool is_link(HANDLE handle) {
    FILE_ATTRIBUTE_TAG_INFO tag{};
    return ::GetFileInformationByHandleEx(handle, FileAttributeTagInfo, &tag, sizeof tag) &&
           (tag.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT);
}

// The length is tested first, which keeps the indexing in range and demands at least one character
// after the prefix.
bool is_device_path(const std::string& path) {
    return path.size() > 4 && (path[0] == '\\' || path[0] == '/') && (path[1] == '\\' || path[1] == '/') &&
           path[2] == '.' && (path[3] == '\\' || path[3] == '/');
}

long device_number(HANDLE device) {
    STORAGE_DEVICE_NUMBER number{};
    DWORD returned = 0;
    const bool known = ::DeviceIoControl(device, IOCTL_STORAGE_GET_DEVICE_NUMBER, nullptr, 0, &number, sizeof number,
                                         &returned, nullptr) &&
                       returned >= sizeof number;
    return known ? static_cast<long>(number.DeviceNumber) : -1;
}

std::set<long> volume_disks(HANDLE volume) {
    constexpr DWORD kMostPieces = 32;
    // VOLUME_DISK_EXTENTS already holds one extent, so room for 32 needs 31 more.
    std::vector<unsigned char> answer(sizeof(VOLUME_DISK_EXTENTS) + (kMostPieces - 1) * sizeof(DISK_EXTENT));
    DWORD returned = 0;
    std::set<long> disks;
    if (!::DeviceIoControl(volume, IOCTL_VOLUME_GET_VOLUME_DISK_EXTENTS, nullptr, 0, answer.data(),
                           static_cast<DWORD>(answer.size()), &returned, nullptr))
        return disks;
    const auto* extents = reinterpret_cast<const VOLUME_DISK_EXTENTS*>(answer.data());
    // A volume can have several pieces on one disk; the set merges them, so pieces on disks 1, 1
    // and 2 give {1, 2}.
    for (DWORD i = 0; i < extents->NumberOfDiskExtents && i < kMostPieces; ++i)
        disks.insert(static_cast<long>(extents->Extents[i].DiskNumber));
    return disks;
}

}  // namespace platform::windows
