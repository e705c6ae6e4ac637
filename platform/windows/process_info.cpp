#include "platform/process_info.h"

#include <windows.h>

#include <vector>

namespace platform {

std::string running_program_path() {
    std::vector<char> buffer(32768);
    DWORD length = ::GetModuleFileNameA(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
    if (length == 0 || length >= buffer.size()) return {};
    return std::string(buffer.data(), length);
}

}  // namespace platform
