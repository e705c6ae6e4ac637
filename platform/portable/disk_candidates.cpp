// Which of the machine's disks the drive table offers without QUORBEL_DRIVES:
// the rule itself, and Windows' order of them.  No system call here: the
// facts come from block_disks.cpp of each system, and tests present their own.
#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <string_view>

#include "platform/block_disks.h"
#include "platform/drive_table.h"

namespace platform {
namespace {

// The number of "\\.\PhysicalDriveN" (any letter case), or -1 for any other name.
long physical_drive_number(const std::string& node) {
    if (node.size() <= kDriveNamePrefix.size() || node.size() > kDriveNamePrefix.size() + 9) return -1;
    for (size_t i = 0; i < kDriveNamePrefix.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(node[i])) !=
            std::tolower(static_cast<unsigned char>(kDriveNamePrefix[i])))
            return -1;
    const std::string_view digits = std::string_view(node).substr(kDriveNamePrefix.size());
    if (!std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) return -1;
    return std::atol(std::string(digits).c_str());
}

}  // namespace

bool could_be_ipod(const BlockDiskFacts& disk) {
    if (disk.holds_system_file_system) return false;
    return disk.bus == "usb" || disk.removable || disk.vendor_id == "05ac";
}

std::vector<std::string> physical_drive_candidates(const std::vector<BlockDiskFacts>& disks) {
    std::vector<std::pair<long, std::string>> numbered;
    for (const BlockDiskFacts& disk : disks) {
        const long number = physical_drive_number(disk.node);
        if (number >= 0 && could_be_ipod(disk)) numbered.emplace_back(number, disk.node);
    }
    std::sort(numbered.begin(), numbered.end());
    std::vector<std::string> nodes;
    for (const auto& [number, node] : numbered) nodes.push_back(node);
    return nodes;
}

}  // namespace platform
