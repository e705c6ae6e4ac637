// The machine's own disks on Linux: the whole disks of /sys/block that could
// be an iPod, in natural name order; and disks handed down as "fd:N".
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cctype>
#include <filesystem>
#include <string_view>

#include "platform/block_disks.h"
#include "platform/drive_table.h"

namespace platform {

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

namespace {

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

// Only the disks that could be an iPod (block_disks.h).
std::vector<std::optional<DriveLocation>> machine_drives() {
    std::vector<std::optional<DriveLocation>> table;
    for (const std::string& node : ipod_candidate_nodes(query_block_disks()))
        table.emplace_back(DriveLocation{node, 0, {}, 0});
    return table;
}

// "fd:N": the descriptor is checked where the name enters, so that a number
// that holds no disk is refused rather than read as something else.
std::optional<DriveLocation> handed_down_drive(std::string_view rest) {
    DriveLocation location = parse_drive_entry(std::string(rest));
    const std::string number = location.path;
    const bool decimal = !number.empty() && number.find_first_not_of("0123456789") == std::string::npos;
    if (!decimal || number.size() > 9) return std::nullopt;
    const int fd = std::atoi(number.c_str());
    location.path = "fd:" + number;
    if (location.refusal != 0) return location;
    struct stat st {};
    if (fd <= 2 || ::fcntl(fd, F_GETFD) < 0 || ::fstat(fd, &st) != 0) {
        location.refusal = EBADF;
        return location;
    }
    if (!S_ISBLK(st.st_mode) && !S_ISREG(st.st_mode)) {
        location.refusal = S_ISDIR(st.st_mode) ? EISDIR : ENOTBLK;
        return location;
    }
    location.descriptor = fd;
    // The path names the disk in messages and in the lookup of its users;
    // nothing is ever opened through it.
    char target[kMaxDrivePathLength + 1] = {};
    const ssize_t length = ::readlink(("/proc/self/fd/" + number).c_str(), target, kMaxDrivePathLength);
    if (length > 0) location.path.assign(target, static_cast<size_t>(length));
    return location;
}



}  // namespace platform
