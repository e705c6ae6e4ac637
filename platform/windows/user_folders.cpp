// The user's own folders on Windows: below the user's local application
// data folder (%LOCALAPPDATA%), which the system's access lists keep to the
// user, the system and the administrators.  An elevated installer runs as the
// same user, so nothing needs giving to anyone.
#include "platform/user_folders.h"

#include <windows.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "platform/file_transfers.h"
#include "platform/windows/system_handles.h"

namespace platform {
namespace {

// An unset variable and an empty one both come back as an empty string, so callers such as
// user_base_path need only one test for "not given". It also keeps a null from getenv out of the
// std::string, which must not be built from one.
std::string environment(const char* name) {
    const char* value = std::getenv(name);
    return value ? value : "";
}

// The attributes are those of the name itself, not of what a link leads to. A junction to a folder
// therefore carries both the directory and the reparse bit and is refused, as is a plain file or a
// missing name. Only the last step of the path is judged this way; links earlier in it are
// followed.
bool is_folder_not_link(const std::string& path) {
    DWORD attributes = ::GetFileAttributesA(path.c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) &&
           !(attributes & FILE_ATTRIBUTE_REPARSE_POINT);
}

// Opens the folder at `path` (never through a link) as the user folder's
// handle; the problem and the error say why when it cannot.
UserFolder open_folder_handle(const std::string& path) {
    UserFolder folder;
    // CreateFile opens a folder only with FILE_FLAG_BACKUP_SEMANTICS. FILE_FLAG_OPEN_REPARSE_POINT
    // opens a link itself instead of its target. Sharing everything lets other programs read,
    // write, rename or delete while the folder is held open.
    windows::OwnedHandle handle(::CreateFileA(path.c_str(), FILE_LIST_DIRECTORY,
                                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                              OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT,
                                              nullptr));
    if (!handle) {
        windows::set_errno_from_system();
        // Copied before the message is built, since the allocations there may change errno.
        folder.error = errno;
        folder.problem = "cannot open the folder " + path;
        return folder;
    }
    // release() passes ownership to the number; without it the OwnedHandle would close the handle
    // on return and leave the number standing for a closed one. From here close_user_folder has to
    // give it back.
    folder.fd = windows::register_handle(handle.release());
    folder.path = path;
    return folder;
}

}  // namespace

InvokingUser invoking_user() {
    // A failed lookup is not an error here: the name, or either folder setting, just stays empty.
    // Data and state share one setting, so both kinds of base lead to the same folder.
    InvokingUser user;
    char name[256];
    DWORD length = sizeof name;
    if (::GetUserNameA(name, &length)) user.name = name;
    user.home = environment("USERPROFILE");
    user.data_home_setting = environment("LOCALAPPDATA");
    user.state_home_setting = user.data_home_setting;
    return user;
}

// The kind of base is ignored, as there is one local data folder for all of them. With no setting,
// a home of C:\Users\me gives C:\Users\me\AppData\Local.
std::string user_base_path(const InvokingUser& user, UserBase) {
    if (!user.data_home_setting.empty()) return user.data_home_setting;
    return user.home + "\\AppData\\Local";
}

// The base folder must already exist and is never made here; only the steps of `relative` are.
// Steps a and b below C:\L make C:\L\a, then C:\L\a\b, and the handle returned is that of the last
// one. Folders made before a failing step are left in place.
UserFolder open_user_folder(const InvokingUser& user, UserBase base, const std::string& relative) {
    UserFolder folder;
    std::string path = user_base_path(user, base);
    if (!is_folder_not_link(path)) {
        folder.problem = "the folder " + path + " does not exist";
        return folder;
    }
    // All steps are checked before the first folder is made, so a bad name leaves nothing behind
    // on the disk.
    const std::optional<std::vector<std::string>> steps = relative_folder_steps(relative);
    if (!steps) {
        folder.problem = "the folder name " + relative + " holds a step that is not a plain name";
        return folder;
    }
    for (const std::string& step : *steps) {
        path += "\\" + step;
        // A step that is already there is fine, which lets the call be repeated on every run. The
        // system gives the same code when a file or a link has that name, so the test below must
        // follow in either case.
        if (!::CreateDirectoryA(path.c_str(), nullptr) && ::GetLastError() != ERROR_ALREADY_EXISTS) {
            windows::set_errno_from_system();
            folder.problem = "cannot make the folder " + path;
            return folder;
        }
        if (!is_folder_not_link(path)) {
            folder.problem = path + " is not a folder of its own (a link or a file)";
            return folder;
        }
    }
    return open_folder_handle(path);
}

// Makes exactly one new folder directly inside the parent. Unlike open_user_folder, it fails when
// the name is already taken, so success means that this call made the folder.
UserFolder create_user_folder(const UserFolder& parent, const InvokingUser& user, const std::string& relative_name) {
    UserFolder folder;
    if (!parent || !is_plain_entry_name(relative_name)) {
        folder.problem = "the folder name " + relative_name + " is not a plain name";
        folder.error = EINVAL;
        return folder;
    }
    const std::string path = entry_path(parent, relative_name);
    if (!::CreateDirectoryA(path.c_str(), nullptr)) {
        windows::set_errno_from_system();
        folder.error = errno;
        folder.problem = "cannot make the folder " + path;
        return folder;
    }
    (void)user;
    return open_folder_handle(path);
}

// The name must be a single plain entry, which keeps the removal inside the folder. A folder has
// to be empty, since RemoveDirectory does not delete contents. A link is removed itself and its
// target stays.
bool remove_user_entry(const UserFolder& folder, const std::string& name, bool is_folder) {
    if (!folder || !is_plain_entry_name(name)) return false;
    const std::string path = entry_path(folder, name);
    return is_folder ? ::RemoveDirectoryA(path.c_str()) != 0 : ::DeleteFileA(path.c_str()) != 0;
}

FileHandle create_user_file(const UserFolder& folder, const InvokingUser&, const std::string& name) {
    if (!folder || !is_plain_entry_name(name)) {
        errno = EINVAL;
        return kInvalidFileHandle;
    }
    const std::string path = entry_path(folder, name);
    // CREATE_NEW fails if the name exists, so nothing is ever overwritten. The share mode of 0
    // keeps others from opening or deleting the file until its handle is closed;
    // try_lock_user_folder relies on this instead of a lock.
    HANDLE handle = ::CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                  FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        windows::set_errno_from_system();
        return kInvalidFileHandle;
    }
    return windows::register_handle(handle);
}

// The file needs a handle with write access, which create_user_file asks for, or FlushFileBuffers
// fails. For an unknown number system_handle has already set errno to EBADF, so the early return
// leaves it alone.
bool sync_user_file(const UserFolder&, FileHandle file) {
    HANDLE handle = windows::system_handle(file);
    if (handle == INVALID_HANDLE_VALUE) return false;
    if (::FlushFileBuffers(handle)) return true;
    windows::set_errno_from_system();
    return false;
}

// Does nothing: no early writing is started, and a caller that needs the data on the disk must
// still call sync_user_file.
void start_user_file_writeback(FileHandle, uint64_t, uint64_t) {}

UserFolder open_user_subfolder(const UserFolder& parent, const InvokingUser&, const std::string& name) {
    UserFolder folder;
    if (!parent || !is_plain_entry_name(name)) {
        folder.problem = "the folder name " + name + " is not a plain name";
        folder.error = EINVAL;
        return folder;
    }
    const std::string path = entry_path(parent, name);
    // A missing name, a file and a link all end here with ENOENT. Nothing is created, unlike in
    // open_user_folder.
    if (!is_folder_not_link(path)) {
        folder.problem = path + " is not a folder of its own (a link or a file)";
        folder.error = ENOENT;
        return folder;
    }
    return open_folder_handle(path);
}

// Names come in the order the file system gives them, unsorted, with files, folders and links
// mixed. An empty list can mean an empty folder, an invalid one or a failed search.
std::vector<std::string> list_user_folder(const UserFolder& folder) {
    std::vector<std::string> names;
    if (!folder) return names;
    WIN32_FIND_DATAA found;
    HANDLE search = ::FindFirstFileA((folder.path + "\\*").c_str(), &found);
    if (search == INVALID_HANDLE_VALUE) return names;
    // FindFirstFile has already filled in the first entry, so it is used before the next one is
    // asked for.
    do {
        const std::string name = found.cFileName;
        if (name != "." && name != "..") names.push_back(name);
    } while (::FindNextFileA(search, &found));
    ::FindClose(search);
    return names;
}

// Both names are plain entries of the same folder, so the move cannot carry anything out of it.
// The write-through flag holds the call back until the move has reached the disk.
bool rename_user_entry(const UserFolder& folder, const std::string& from, const std::string& to) {
    if (!folder || !is_plain_entry_name(from) || !is_plain_entry_name(to)) {
        errno = EINVAL;
        return false;
    }
    // Without MOVEFILE_REPLACE_EXISTING an existing name fails the move.
    if (::MoveFileExA(entry_path(folder, from).c_str(), entry_path(folder, to).c_str(),
                      MOVEFILE_WRITE_THROUGH))
        return true;
    windows::set_errno_from_system();
    return false;
}

// A file being written is opened without sharing, so another run cannot
// remove it; the folder needs no lock of its own.
bool try_lock_user_folder(const UserFolder& folder) { return static_cast<bool>(folder); }

// Gives -1 for anything but an ordinary entry: a missing name, a folder or a link. An empty file
// gives 0, so callers must test for a negative value.
int64_t user_file_size(const UserFolder& folder, const std::string& name) {
    WIN32_FILE_ATTRIBUTE_DATA data;
    if (!folder || !is_plain_entry_name(name) ||
        !::GetFileAttributesExA(entry_path(folder, name).c_str(), GetFileExInfoStandard, &data) ||
        (data.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)))
        return -1;
    // The high half is widened before the shift, because shifting a 32-bit value by 32 is
    // undefined. High 1 and low 5 give 4294967301.
    return static_cast<int64_t>((static_cast<uint64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow);
}

// Reads a whole small file or nothing: `text` is changed only on success, and a file longer than
// `most` bytes is refused rather than cut short.
bool read_user_file(const UserFolder& folder, const std::string& name, size_t most, std::string& text) {
    if (!folder || !is_plain_entry_name(name)) return false;
    const windows::OwnedHandle handle(::CreateFileA(entry_path(folder, name).c_str(), GENERIC_READ,
                                                    FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                                    FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    if (!handle) return false;
    // The extra byte shows whether the file is too long. With `most` at 100 the buffer holds 101:
    // a file of 100 bytes gives 100 and passes, while a longer one fills all 101 and is refused.
    std::string bytes(most + 1, '\0');
    DWORD got = 0;
    const bool read = ::ReadFile(handle.get(), bytes.data(), static_cast<DWORD>(bytes.size()), &got, nullptr) != 0;
    if (!read || got > most) return false;
    bytes.resize(got);
    text = std::move(bytes);
    return true;
}

// Setting the number to -1 makes a second close do nothing, and keeps a stale number from closing
// a handle that was later registered under it.
void close_user_folder(UserFolder& folder) {
    if (folder.fd >= 0) windows::close_handle(folder.fd);
    folder.fd = -1;
}

// A folder the user names is followed where it leads, as the user's own
// programs would; the files inside it are opened without following links.
UserFolder open_folder_for_reading(const InvokingUser& user, const std::string& path) {
    UserFolder folder;
    windows::OwnedHandle handle(::CreateFileA(path.c_str(), FILE_LIST_DIRECTORY,
                                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                              OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    if (!handle) {
        windows::set_errno_from_system();
        folder.error = errno;
        folder.problem = "cannot open the folder " + path + ": " + std::strerror(errno);
        return folder;
    }
    // Released for the same reason as in open_folder_handle: the number now owns the handle, and
    // close_user_folder ends it.
    folder.fd = windows::register_handle(handle.release());
    folder.path = path;
    folder.user = user;
    return folder;
}

FileHandle open_folder_file(const UserFolder& folder, const std::string& name) {
    if (!folder || !is_plain_entry_name(name)) {
        errno = EINVAL;
        return kInvalidFileHandle;
    }
    return file_transfers().open_inside(folder.fd, folder.path, name);
}

}  // namespace platform
