#include "platform/process_info.h"

#include <windows.h>

#include <vector>

#include "platform/windows/system_handles.h"

namespace platform {

const char* const kDiskRightsHolder = "an administrator";

// The token of an administrator who has not confirmed the elevation prompt
// is not elevated, and the system refuses it the disks.
bool running_with_disk_rights() {
    HANDLE opened = nullptr;
    if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &opened)) return false;
    const windows::OwnedHandle token(opened);
    TOKEN_ELEVATION elevation{};
    DWORD size = 0;
    return ::GetTokenInformation(token.get(), TokenElevation, &elevation, sizeof(elevation), &size) &&
           elevation.TokenIsElevated != 0;
}

std::string running_program_path() {
    std::vector<char> buffer(32768);
    DWORD length = ::GetModuleFileNameA(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
    if (length == 0 || length >= buffer.size()) return {};
    return std::string(buffer.data(), length);
}

}  // namespace platform
