// Inside the Windows platform: the numbers the portable headers hand out for
// open disks and files, each standing for a system handle, and the errno
// value for a system error code (the callers speak errno on every system).
#pragma once

#include <windows.h>

#include <cstdint>
#include <set>
#include <string>

namespace platform::windows {

// A system handle that closes when its owner goes: every handle the layer
// opens is held this way until it is closed or handed to register_handle
// (release).  Closing keeps errno and the system's last error, so a caller's
// reason survives it.  Moves, never copies.
class OwnedHandle {
public:
    OwnedHandle() = default;
    explicit OwnedHandle(HANDLE handle) : handle_(handle) {}
    ~OwnedHandle() { reset(); }
    OwnedHandle(OwnedHandle&& other) noexcept : handle_(other.release()) {}
    OwnedHandle& operator=(OwnedHandle&& other) noexcept {
        if (this != &other) reset(other.release());
        return *this;
    }
    OwnedHandle(const OwnedHandle&) = delete;
    OwnedHandle& operator=(const OwnedHandle&) = delete;

    HANDLE get() const { return handle_; }
    // False for a failed open (INVALID_HANDLE_VALUE, or null for the calls
    // that answer so).
    explicit operator bool() const { return handle_ && handle_ != INVALID_HANDLE_VALUE; }
    // Gives the handle up without closing it.
    HANDLE release() {
        HANDLE handle = handle_;
        handle_ = INVALID_HANDLE_VALUE;
        return handle;
    }
    // Closes the handle held (if any) and holds `handle` instead.
    void reset(HANDLE handle = INVALID_HANDLE_VALUE);

private:
    HANDLE handle_ = INVALID_HANDLE_VALUE;
};

// Numbers from 3 up; the in-memory drive's numbers (from 2^30) never meet them.
int register_handle(HANDLE handle);
// INVALID_HANDLE_VALUE (errno EBADF) for a number that stands for nothing.
HANDLE system_handle(int number);
// Closes the system handle and frees the number.
void close_handle(int number);

// Sets errno from GetLastError() (or the given code) and returns it.
int set_errno_from_system();
int set_errno_from_system(DWORD code);

// Moves up to count bytes at the handle's position, in pieces the system
// accepts, stopping early only at the end.  -1 when nothing moved and a call
// failed (errno says why).
enum class Direction { read, write };
int64_t transfer_all(HANDLE handle, Direction direction, void* buffer, size_t count);

// The file behind a handle: its volume and its number there.
struct FileIdentity {
    DWORD volume = 0;
    uint64_t index = 0;
    bool operator==(const FileIdentity&) const = default;
};
bool identity_of(HANDLE handle, FileIdentity* identity);
bool identity_of(const std::string& path, FileIdentity* identity);

// Whether the handle is of an ordinary file: a folder is refused with
// EISDIR; a console, a pipe or a device with EINVAL.
bool is_regular_file(HANDLE handle);

// A symbolic link or junction at the name the handle was opened by itself
// (opened with FILE_FLAG_OPEN_REPARSE_POINT).
bool is_link(HANDLE handle);

// True when the path names a device rather than a file ("\\.\...").
bool is_device_path(const std::string& path);

// The physical drive number of the disk behind a device's handle, -1 when
// the device cannot say.
long device_number(HANDLE device);
// The numbers of the physical drives a volume has pieces on (of its first 32
// pieces), empty when the volume cannot say.
std::set<long> volume_disks(HANDLE volume);

}  // namespace platform::windows
