// The user's own folders on Windows: below the user's local application
// data folder (%LOCALAPPDATA%), which the system's access lists keep to the
// user, the system and the administrators.  An elevated installer runs as the
// same user, so nothing needs giving to anyone.
#include "platform/user_folders.h"

#include <windows.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

#include "platform/windows/system_handles.h"

namespace platform {
namespace {

std::string environment(const char* name) {
    const char* value = std::getenv(name);
    return value ? value : "";
}

std::vector<std::string> split_steps(const std::string& relative) {
    std::vector<std::string> steps;
    size_t begin = 0;
    while (begin <= relative.size()) {
        size_t end = relative.find_first_of("/\\", begin);
        if (end == std::string::npos) end = relative.size();
        steps.push_back(relative.substr(begin, end - begin));
        begin = end + 1;
    }
    return steps;
}

bool is_folder_not_link(const std::string& path) {
    DWORD attributes = ::GetFileAttributesA(path.c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) &&
           !(attributes & FILE_ATTRIBUTE_REPARSE_POINT);
}

}  // namespace

InvokingUser invoking_user() {
    InvokingUser user;
    char name[256];
    DWORD length = sizeof name;
    if (::GetUserNameA(name, &length)) user.name = name;
    user.home = environment("USERPROFILE");
    user.data_home_setting = environment("LOCALAPPDATA");
    user.state_home_setting = user.data_home_setting;
    return user;
}

std::string user_base_path(const InvokingUser& user, UserBase) {
    if (!user.data_home_setting.empty()) return user.data_home_setting;
    return user.home + "\\AppData\\Local";
}

UserFolder open_user_folder(const InvokingUser& user, UserBase base, const std::string& relative) {
    UserFolder folder;
    std::string path = user_base_path(user, base);
    if (!is_folder_not_link(path)) {
        folder.problem = "the folder " + path + " does not exist";
        return folder;
    }
    for (const std::string& step : split_steps(relative)) {
        if (step.empty() || step == "." || step == "..") {
            folder.problem = "the folder name " + relative + " holds an empty, \".\" or \"..\" step";
            return folder;
        }
        path += "\\" + step;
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
    HANDLE handle = ::CreateFileA(path.c_str(), FILE_LIST_DIRECTORY, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                  OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        windows::set_errno_from_system();
        folder.problem = "cannot open the folder " + path;
        return folder;
    }
    folder.fd = windows::register_handle(handle);
    folder.path = path;
    return folder;
}

UserFolder create_user_folder(const UserFolder& parent, const InvokingUser& user, const std::string& relative_name) {
    UserFolder folder;
    if (!parent || relative_name.empty() || relative_name.find_first_of("/\\:") != std::string::npos ||
        relative_name == "." || relative_name == "..") {
        folder.problem = "the folder name " + relative_name + " is not a plain name";
        folder.error = EINVAL;
        return folder;
    }
    const std::string path = parent.path + "\\" + relative_name;
    if (!::CreateDirectoryA(path.c_str(), nullptr)) {
        windows::set_errno_from_system();
        folder.error = errno;
        folder.problem = "cannot make the folder " + path;
        return folder;
    }
    (void)user;
    HANDLE handle = ::CreateFileA(path.c_str(), FILE_LIST_DIRECTORY, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                  OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        windows::set_errno_from_system();
        folder.error = errno;
        folder.problem = "cannot open the folder " + path;
        return folder;
    }
    folder.fd = windows::register_handle(handle);
    folder.path = path;
    return folder;
}

bool remove_user_entry(const UserFolder& folder, const std::string& name, bool is_folder) {
    if (!folder || name.empty() || name.find_first_of("/\\:") != std::string::npos) return false;
    const std::string path = folder.path + "\\" + name;
    return is_folder ? ::RemoveDirectoryA(path.c_str()) != 0 : ::DeleteFileA(path.c_str()) != 0;
}

FileHandle create_user_file(const UserFolder& folder, const InvokingUser&, const std::string& name) {
    if (!folder || name.empty() || name.find_first_of("/\\:") != std::string::npos) {
        errno = EINVAL;
        return kInvalidFileHandle;
    }
    const std::string path = folder.path + "\\" + name;
    HANDLE handle = ::CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                  FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        windows::set_errno_from_system();
        return kInvalidFileHandle;
    }
    return windows::register_handle(handle);
}

bool sync_user_file(const UserFolder&, FileHandle file) {
    HANDLE handle = windows::system_handle(file);
    if (handle == INVALID_HANDLE_VALUE) return false;
    if (::FlushFileBuffers(handle)) return true;
    windows::set_errno_from_system();
    return false;
}

void start_user_file_writeback(FileHandle, uint64_t, uint64_t) {}

UserFolder open_user_subfolder(const UserFolder& parent, const InvokingUser&, const std::string& name) {
    UserFolder folder;
    if (!parent || name.empty() || name.find_first_of("/\\:") != std::string::npos || name == "." || name == "..") {
        folder.problem = "the folder name " + name + " is not a plain name";
        folder.error = EINVAL;
        return folder;
    }
    const std::string path = parent.path + "\\" + name;
    if (!is_folder_not_link(path)) {
        folder.problem = path + " is not a folder of its own (a link or a file)";
        folder.error = ENOENT;
        return folder;
    }
    HANDLE handle = ::CreateFileA(path.c_str(), FILE_LIST_DIRECTORY, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                  OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        windows::set_errno_from_system();
        folder.error = errno;
        folder.problem = "cannot open the folder " + path;
        return folder;
    }
    folder.fd = windows::register_handle(handle);
    folder.path = path;
    return folder;
}

std::vector<std::string> list_user_folder(const UserFolder& folder) {
    std::vector<std::string> names;
    if (!folder) return names;
    WIN32_FIND_DATAA found;
    HANDLE search = ::FindFirstFileA((folder.path + "\\*").c_str(), &found);
    if (search == INVALID_HANDLE_VALUE) return names;
    do {
        const std::string name = found.cFileName;
        if (name != "." && name != "..") names.push_back(name);
    } while (::FindNextFileA(search, &found));
    ::FindClose(search);
    return names;
}

bool rename_user_entry(const UserFolder& folder, const std::string& from, const std::string& to) {
    if (!folder || from.find_first_of("/\\:") != std::string::npos || to.find_first_of("/\\:") != std::string::npos) {
        errno = EINVAL;
        return false;
    }
    // Without MOVEFILE_REPLACE_EXISTING an existing name fails the move.
    if (::MoveFileExA((folder.path + "\\" + from).c_str(), (folder.path + "\\" + to).c_str(),
                      MOVEFILE_WRITE_THROUGH))
        return true;
    windows::set_errno_from_system();
    return false;
}

// A file being written is opened without sharing, so another run cannot
// remove it; the folder needs no lock of its own.
bool try_lock_user_folder(const UserFolder& folder) { return static_cast<bool>(folder); }

int64_t user_file_size(const UserFolder& folder, const std::string& name) {
    WIN32_FILE_ATTRIBUTE_DATA data;
    if (!folder || !::GetFileAttributesExA((folder.path + "\\" + name).c_str(), GetFileExInfoStandard, &data) ||
        (data.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)))
        return -1;
    return static_cast<int64_t>((static_cast<uint64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow);
}

bool read_user_file(const UserFolder& folder, const std::string& name, size_t most, std::string& text) {
    if (!folder || name.empty() || name.find_first_of("/\\:") != std::string::npos) return false;
    HANDLE handle = ::CreateFileA((folder.path + "\\" + name).c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                                  OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (handle == INVALID_HANDLE_VALUE) return false;
    std::string bytes(most + 1, '\0');
    DWORD got = 0;
    const bool read = ::ReadFile(handle, bytes.data(), static_cast<DWORD>(bytes.size()), &got, nullptr) != 0;
    ::CloseHandle(handle);
    if (!read || got > most) return false;
    bytes.resize(got);
    text = std::move(bytes);
    return true;
}

void close_user_folder(UserFolder& folder) {
    if (folder.fd >= 0) windows::close_handle(folder.fd);
    folder.fd = -1;
}

}  // namespace platform
