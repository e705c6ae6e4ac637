// Ordinary files on Windows.  Share modes do what flock does on Linux: a file
// open for reading may be read by others but not written; a file open for
// writing is not opened by anyone else meanwhile.
#include "platform/files.h"

#include <windows.h>

#include <cerrno>

#include "platform/drive_table.h"
#include "platform/file_transfers.h"
#include "platform/windows/system_handles.h"

namespace platform {
namespace {

using windows::is_link;
using windows::is_regular_file;
using windows::system_handle;

struct OpenParameters {
    DWORD access;
    DWORD share;
    DWORD disposition;
};

// Both read modes open alike; what sets read_any apart comes later, when open_plain skips the
// regular-file check for it. CREATE_NEW fails if the name exists, so create_new cannot overwrite a
// file.
OpenParameters parameters_for(FileMode mode) {
    switch (mode) {
        case FileMode::read:
        case FileMode::read_any: return {GENERIC_READ, FILE_SHARE_READ, OPEN_EXISTING};
        case FileMode::read_write: return {GENERIC_READ | GENERIC_WRITE, 0, OPEN_EXISTING};
        case FileMode::create_new: return {GENERIC_WRITE, 0, CREATE_NEW};
    }
    // Reached only with a value outside the enumeration, which then gets the plain read.
    return {GENERIC_READ, FILE_SHARE_READ, OPEN_EXISTING};
}

// On failure the handle is empty and errno is set, so callers can return at once.
windows::OwnedHandle open_system(const std::string& path, const OpenParameters& how, DWORD flags) {
    windows::OwnedHandle handle(::CreateFileA(path.c_str(), how.access, how.share, nullptr, how.disposition,
                                              FILE_ATTRIBUTE_NORMAL | flags, nullptr));
    if (!handle) {
        // Taken before GetFileAttributesA, which may replace the last error.
        DWORD code = ::GetLastError();
        // Opening a folder as a file is refused as access denied.
        DWORD attributes = ::GetFileAttributesA(path.c_str());
        // INVALID_FILE_ATTRIBUTES has every bit set, so without the first test a missing file
        // would pass for a folder.
        if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY))
            errno = EISDIR;
        else
            windows::set_errno_from_system(code);
    }
    return handle;
}

// The drive's file (an image), or nothing for a physical drive.
bool drive_identity(const DriveLocation& disk, windows::FileIdentity* identity) {
    return !windows::is_device_path(disk.path) && windows::identity_of(disk.path, identity);
}

// is_device_path requires more than four characters, so skipping four passes over the prefix,
// whose slashes may lean either way. "//./physicaldrive1" and "\\.\PhysicalDrive1" thus count as
// the same drive.
bool same_device_name(const std::string& path, const DriveLocation& disk) {
    return windows::is_device_path(path) && windows::is_device_path(disk.path) &&
           ::lstrcmpiA(path.c_str() + 4, disk.path.c_str() + 4) == 0;
}

FileHandle open_plain(const std::string& path, FileMode mode, bool follow_links) {
    // With the flag, a link in the last part of the path is opened itself. Without it the handle
    // would be the target's, and is_link below could not notice the link.
    DWORD flags = follow_links ? 0 : FILE_FLAG_OPEN_REPARSE_POINT;
    windows::OwnedHandle handle = open_system(path, parameters_for(mode), flags);
    if (!handle) return kInvalidFileHandle;
    if (!follow_links && is_link(handle.get())) {
        errno = ELOOP;
        return kInvalidFileHandle;
    }
    // read_any takes whatever the system opened; for the other modes is_regular_file has set errno
    // when it refuses.
    if (mode != FileMode::read_any && !is_regular_file(handle.get())) return kInvalidFileHandle;
    return windows::register_handle(handle.release());
}

// Opens an output, emptied, unless it is the drive being worked on. The order matters: a device
// name is refused before the open, a file is compared through its open handle, and only then is it
// cut. Cutting first would destroy an image that was named as its own output.
FileHandle open_output_plain(const std::string& path, const DriveLocation& disk) {
    if (same_device_name(path, disk)) {
        errno = EBUSY;
        return kInvalidFileHandle;
    }
    // Not emptied by the open: what it opened is checked first.
    windows::OwnedHandle opened = open_system(path, {GENERIC_WRITE, 0, OPEN_ALWAYS}, 0);
    if (!opened) return kInvalidFileHandle;
    // A borrowed copy: the release below hands ownership to the table, so failures from there on
    // close by number.
    HANDLE handle = opened.get();
    FileHandle number = windows::register_handle(opened.release());
    // Catches the drive's image file under another spelling of its path or through a hard link.
    if (file_reaches_drive(number, disk)) {
        windows::close_handle(number);
        errno = EBUSY;
        return kInvalidFileHandle;
    }
    // The file pointer is still at 0 after the open, so setting the end here leaves zero bytes.
    // Pipes and consoles have no end to set and skip this.
    if (::GetFileType(handle) == FILE_TYPE_DISK && !::SetEndOfFile(handle)) {
        windows::set_errno_from_system();
        int saved = errno;
        windows::close_handle(number);
        errno = saved;
        return kInvalidFileHandle;
    }
    return number;
}

bool seek_plain(FileHandle handle, int64_t offset) {
    if (offset < 0) {
        errno = EINVAL;
        return false;
    }
    LARGE_INTEGER to{};
    to.QuadPart = offset;
    HANDLE system = system_handle(handle);
    // The lookup has already set errno to EBADF.
    if (system == INVALID_HANDLE_VALUE) return false;
    if (!::SetFilePointerEx(system, to, nullptr, FILE_BEGIN)) {
        windows::set_errno_from_system();
        return false;
    }
    return true;
}

int64_t transfer_plain(FileHandle handle, windows::Direction direction, void* buffer, size_t count) {
    HANDLE system = system_handle(handle);
    if (system == INVALID_HANDLE_VALUE) return -1;
    return windows::transfer_all(system, direction, buffer, count);
}

// The files of the file system, as the system gives them.
class SystemFileTransfers final : public FileTransfers {
public:
    FileHandle open(const std::string& path, FileMode mode, bool follow_links, unsigned) override {
        return open_plain(path, mode, follow_links);
    }

    FileHandle open_output(const std::string& path, unsigned, const DriveLocation& disk) override {
        return open_output_plain(path, disk);
    }

    // The folder's number is not used here; the path is joined from text, and a link as the last
    // name is refused with ELOOP.
    FileHandle open_inside(int, const std::string& folder_path, const std::string& name) override {
        return open_plain(folder_path + "\\" + name, FileMode::read, false);
    }

    bool seek(FileHandle handle, int64_t offset) override { return seek_plain(handle, offset); }

    int64_t read(FileHandle handle, void* buffer, size_t count) override {
        return transfer_plain(handle, windows::Direction::read, buffer, count);
    }

    int64_t write(FileHandle handle, const void* buffer, size_t count) override {
        // The cast only fits the shared signature: in the write direction the buffer is read, not
        // changed.
        return transfer_plain(handle, windows::Direction::write, const_cast<void*>(buffer), count);
    }
};

}  // namespace

FileTransfers& system_file_transfers() {
    static SystemFileTransfers transfers;
    return transfers;
}

// Device names are compared as text, files by volume and index. A path that cannot be opened has
// no identity and so reaches nothing.
bool path_reaches_drive(const std::string& path, const DriveLocation& disk) {
    if (same_device_name(path, disk)) return true;
    windows::FileIdentity mine, theirs;
    return windows::identity_of(path, &mine) && drive_identity(disk, &theirs) && mine == theirs;
}

// Compares what is really open, whatever its name is by now. For a physical drive the answer is
// false, as drive_identity has none to give; open_output_plain tests device names beforehand.
bool file_reaches_drive(FileHandle handle, const DriveLocation& disk) {
    windows::FileIdentity mine, theirs;
    HANDLE system = system_handle(handle);
    return system != INVALID_HANDLE_VALUE && windows::identity_of(system, &mine) && drive_identity(disk, &theirs) &&
           mine == theirs;
}

bool remove_output_file(const std::string& path, FileHandle handle) {
    HANDLE system = system_handle(handle);
    windows::FileIdentity opened, named;
    if (system == INVALID_HANDLE_VALUE || ::GetFileType(system) != FILE_TYPE_DISK) return false;
    // The path may have been renamed or replaced since the open, and then another file must not be
    // removed in its place. identity_of asks for zero access, so a handle that shares nothing does
    // not block it.
    if (!windows::identity_of(system, &opened) || !windows::identity_of(path, &named) || !(opened == named))
        return false;
    // The file is open without delete sharing; marking it through this
    // handle removes it when the handle closes.
    FILE_DISPOSITION_INFO disposition{TRUE};
    if (::SetFileInformationByHandle(system, FileDispositionInfo, &disposition, sizeof disposition)) return true;
    return ::DeleteFileA(path.c_str()) != 0;
}

bool is_regular(FileHandle handle) {
    HANDLE system = system_handle(handle);
    return system != INVALID_HANDLE_VALUE && is_regular_file(system);
}

int64_t file_size(FileHandle handle) {
    HANDLE system = system_handle(handle);
    LARGE_INTEGER size{};
    if (system == INVALID_HANDLE_VALUE) return -1;
    if (!::GetFileSizeEx(system, &size)) {
        windows::set_errno_from_system();
        return -1;
    }
    return size.QuadPart;
}

void close_file(FileHandle handle) { windows::close_handle(handle); }

// The copy gets its own number and must be closed separately. Both handles refer to one open file
// and share its position, so a seek through one moves the other.
FileHandle duplicate_file(FileHandle handle) {
    HANDLE system = system_handle(handle);
    HANDLE copy = INVALID_HANDLE_VALUE;
    if (system == INVALID_HANDLE_VALUE) return kInvalidFileHandle;
    if (!::DuplicateHandle(::GetCurrentProcess(), system, ::GetCurrentProcess(), &copy, 0, FALSE,
                           DUPLICATE_SAME_ACCESS)) {
        windows::set_errno_from_system();
        return kInvalidFileHandle;
    }
    return windows::register_handle(copy);
}

// Zero access with full sharing lets the size be read while another handle holds the file for
// writing. Folders and other things that are not regular files give -1.
int64_t file_length(const std::string& path) {
    const windows::OwnedHandle handle =
        open_system(path, {0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, OPEN_EXISTING}, 0);
    if (!handle) return -1;
    LARGE_INTEGER length{};
    if (is_regular_file(handle.get()) && ::GetFileSizeEx(handle.get(), &length)) return length.QuadPart;
    return -1;
}

// A file a program has just closed may still be held for a moment by
// another (a virus scanner, the ended child's console): a removal refused
// for sharing is tried again for up to two seconds.
bool remove_file(const std::string& path) {
    // Attempts 0 to 40 make 41 tries with 40 sleeps of 50 ms between them, 2000 ms in all. An
    // error other than a sharing violation ends the loop at once.
    for (int attempt = 0;; ++attempt) {
        if (::DeleteFileA(path.c_str())) return true;
        DWORD code = ::GetLastError();
        if (code != ERROR_SHARING_VIOLATION || attempt >= 40) {
            windows::set_errno_from_system(code);
            return false;
        }
        ::Sleep(50);
    }
}

}  // namespace platform
