// The private place for temporary files on Windows: a new folder in the
// user's own temporary folder, open to the user and the system only.
#include "platform/temp_folder.h"

#include <windows.h>
#include <sddl.h>

#include <cerrno>

#include "platform/portable/unique_names.h"
#include "platform/windows/system_handles.h"

namespace platform {
namespace {

bool is_plain_folder(const std::string& path) {
    DWORD attributes = ::GetFileAttributesA(path.c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) &&
           !(attributes & FILE_ATTRIBUTE_REPARSE_POINT);
}

// Full control for the folder's owner, the system and the administrators
// only, inherited by what is made inside; nothing from the parent.
constexpr char kPrivateAccess[] = "D:P(A;OICI;FA;;;OW)(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)";

}  // namespace

std::string system_temp_directory() {
    char buffer[MAX_PATH + 1];
    DWORD length = ::GetTempPathA(sizeof buffer, buffer);
    std::string folder = length > 0 && length < sizeof buffer ? std::string(buffer, length) : "C:\\Windows\\Temp";
    while (folder.size() > 3 && (folder.back() == '\\' || folder.back() == '/')) folder.pop_back();
    return folder;
}

// The user's temporary folder is under the user's profile, which the
// system's access lists keep to the user and the administrators; a folder
// given elsewhere is used as it is.  Only that the folder exists is checked.
FolderTrust check_folder_trust(const std::string& path) {
    char buffer[MAX_PATH + 1];
    DWORD length = ::GetFullPathNameA(path.c_str(), sizeof buffer, buffer, nullptr);
    if (length == 0 || length >= sizeof buffer) return {{}, "cannot find the folder " + path};
    std::string folder(buffer, length);
    if (!is_plain_folder(folder)) return {{}, folder + " is not a folder"};
    return {folder, {}};
}

std::optional<FolderIdentity> folder_identity(const std::string& path) {
    windows::FileIdentity identity;
    if (!is_plain_folder(path) || !windows::identity_of(path, &identity)) return std::nullopt;
    return FolderIdentity{identity.volume, identity.index};
}

std::optional<std::string> make_private_folder(const std::string& parent, const std::string& prefix) {
    SECURITY_ATTRIBUTES security{sizeof(SECURITY_ATTRIBUTES), nullptr, FALSE};
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (::ConvertStringSecurityDescriptorToSecurityDescriptorA(kPrivateAccess, SDDL_REVISION_1, &descriptor, nullptr))
        security.lpSecurityDescriptor = descriptor;
    std::optional<std::string> made;
    for (int attempt = 0; attempt < 100 && !made; ++attempt) {
        std::string path = parent + "\\" + prefix + random_name_letters(6);
        if (::CreateDirectoryA(path.c_str(), &security)) {
            made = path;
        } else if (::GetLastError() != ERROR_ALREADY_EXISTS) {
            windows::set_errno_from_system();
            break;
        }
    }
    if (descriptor) ::LocalFree(descriptor);
    return made;
}

std::optional<std::string> create_unique_file(const std::string& folder, const std::string& prefix,
                                              const std::string& suffix) {
    return make_with_unique_name(folder, '\\', prefix, suffix, [](const std::string& path) {
        windows::OwnedHandle file(
            ::CreateFileA(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr));
        if (file) return 0;
        if (::GetLastError() == ERROR_FILE_EXISTS) return EEXIST;
        windows::set_errno_from_system();
        return errno;
    });
}

bool remove_folder(const std::string& path) {
    if (::RemoveDirectoryA(path.c_str())) return true;
    windows::set_errno_from_system();
    return false;
}

// Windows has no mount option that forbids running programs.
bool folder_allows_programs(const std::string&) { return true; }

}  // namespace platform
