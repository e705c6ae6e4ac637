/*
 * Tells whether the effective user is root and where the running executable lies.
 */
#include "platform/process_info.h"

#include <unistd.h>

#include <vector>

namespace platform {

const char* const kDiskRightsHolder = "root";

bool running_with_disk_rights() { return ::geteuid() == 0; }

std::string running_program_path() {
    std::vector<char> buffer(4096);
    ssize_t length = ::readlink("/proc/self/exe", buffer.data(), buffer.size() - 1);
    if (length <= 0) return {};
    // readlink writes no terminating null, so the length bounds the string.
    return std::string(buffer.data(), static_cast<size_t>(length));
}

}  // namespace platform
