// Which of the machine's disks the drive table offers without QUORBEL_DRIVES:
// the rule itself, and the order of them on each system (Linux's block
// devices by natural name, Windows' physical drives by number).  No system
// call here: the facts come from block_disks.cpp of each system, and tests
// present their own.
#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <string_view>
#include <utility>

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

// The leading letters name the kind of disk ("sd", "nvme"); within a kind a
// shorter name sorts first, so sdz comes before sdaa.
std::pair<std::string, std::string> natural_key(const std::string& name) {
    size_t letters = 0;
    while (letters < name.size() && std::isalpha(static_cast<unsigned char>(name[letters]))) ++letters;
    size_t kind_end = std::min<size_t>(letters, name.rfind("xvd", 0) == 0 ? 3 : 2);
    if (name.rfind("nvme", 0) == 0) kind_end = 4;
    if (name.rfind("mmcblk", 0) == 0) kind_end = 6;
    if (name.rfind("loop", 0) == 0) kind_end = 4;
    return {name.substr(0, kind_end), name.substr(kind_end)};
}

bool natural_less(const std::string& a, const std::string& b) {
    auto [kind_a, rest_a] = natural_key(a);
    auto [kind_b, rest_b] = natural_key(b);
    if (kind_a != kind_b) return kind_a < kind_b;
    if (rest_a.size() != rest_b.size()) return rest_a.size() < rest_b.size();
    return rest_a < rest_b;
}

}  // namespace

std::vector<std::string> sort_block_device_names(std::vector<std::string> names) {
    std::sort(names.begin(), names.end(), natural_less);
    return names;
}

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

std::vector<std::string> ipod_candidate_nodes(const std::vector<BlockDiskFacts>& disks) {
    std::vector<std::string> names;
    for (const BlockDiskFacts& disk : disks)
        if (could_be_ipod(disk) && disk.node.rfind("/dev/", 0) == 0) names.push_back(disk.node.substr(5));
    std::vector<std::string> nodes;
    for (const std::string& name : sort_block_device_names(std::move(names))) nodes.push_back("/dev/" + name);
    return nodes;
}

}  // namespace platform
