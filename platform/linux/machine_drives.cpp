// The machine's own disks on Linux: the whole-disk block devices of
// /sys/block, in natural name order.
#include <algorithm>
#include <cctype>
#include <filesystem>
#include <string_view>

#include "platform/drive_table.h"

namespace platform {
namespace {

bool is_whole_disk_name(const std::string& name) {
    static const char* const kPrefixes[] = {"sd", "hd", "vd", "xvd", "nvme", "mmcblk", "loop"};
    for (const char* prefix : kPrefixes) {
        if (name.rfind(prefix, 0) != 0) continue;
        if (std::string_view(prefix) == "nvme") {
            // nvme0n1 is a disk; nvme0 is the controller and nvme0n1p1 a partition.
            auto n = name.find('n', 4);
            return n != std::string::npos && name.find('p', n) == std::string::npos;
        }
        if (std::string_view(prefix) == "mmcblk")
            return name.find("boot") == std::string::npos && name.find("rpmb") == std::string::npos;
        if (std::string_view(prefix) == "loop") {
            // Only a loop device that has a file behind it holds a disk.
            std::error_code ec;
            return std::filesystem::exists("/sys/block/" + name + "/loop/backing_file", ec);
        }
        return true;
    }
    return false;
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

std::vector<std::optional<DriveLocation>> machine_drives() {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator("/sys/block", ec)) {
        std::string name = entry.path().filename().string();
        if (is_whole_disk_name(name)) names.push_back(name);
    }
    std::vector<std::optional<DriveLocation>> table;
    for (const auto& name : sort_block_device_names(std::move(names)))
        table.emplace_back(DriveLocation{"/dev/" + name, 0, {}, 0});
    return table;
}

}  // namespace platform
