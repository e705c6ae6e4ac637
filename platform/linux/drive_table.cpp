/*
 * Turns the name given for a drive into a DriveLocation and builds the numbered table that plain
 * numbers index. resolve_drive strips the optional device prefix, then takes the rest as a
 * descriptor, a table index or a path. drive_table is built afresh on each call, so an index means
 * the same drive only while the variable or the disks found stay the same. A drive that was named
 * but cannot be accepted carries an errno value in its refusal field, while an empty optional
 * means that the name leads to no drive.
 */
#include "platform/drive_table.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <string_view>

#include "platform/block_disks.h"

namespace platform {
namespace {

constexpr std::string_view kDrivePrefix = "\\\\.\\PhysicalDrive";

bool starts_with_ignoring_case(std::string_view text, std::string_view prefix) {
    if (text.size() < prefix.size()) return false;
    for (size_t i = 0; i < prefix.size(); ++i) {
        if (std::tolower(static_cast<unsigned char>(text[i])) !=
            std::tolower(static_cast<unsigned char>(prefix[i])))
            return false;
    }
    return true;
}

// Signs, spaces and empty text all fail, so once the length is checked too, the text converts
// without surprises.
bool is_decimal(std::string_view text) {
    return !text.empty() &&
           std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

bool is_whole_disk_name(const std::string& name) {
    static const char* const kPrefixes[] = {"sd", "hd", "vd", "xvd", "nvme", "mmcblk", "loop"};
    for (const char* prefix : kPrefixes) {
        if (name.rfind(prefix, 0) != 0) continue;
        if (std::string_view(prefix) == "nvme") {
            // nvme0n1 is a disk; nvme0 is the controller and nvme0n1p1 a partition.
            auto n = name.find('n', 4);
            // The search starts at 4 to skip the n of "nvme" itself. In nvme0n1p1 the n is found
            // at 5 and a p at 7, so the name is refused; nvme0 has no second n and is refused as
            // well.
            return n != std::string::npos && name.find('p', n) == std::string::npos;
        }
        if (std::string_view(prefix) == "mmcblk")
            return name.find("boot") == std::string::npos && name.find("rpmb") == std::string::npos;
        if (std::string_view(prefix) == "loop") {
            // Only a loop device that has a file behind it holds a disk.
            std::error_code ec;
            // With the error code passed in, a failed lookup counts as "no such file" instead of
            // throwing.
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
    // Letters after the kind belong to the disk, so sdaa splits into "sd" and "aa" and xvdb into
    // "xvd" and "b". The minimum keeps the cut within the leading letters of a very short name.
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
    // Length decides before the text does: nvme0n1 leaves "0n1" and nvme10n1 leaves "10n1", so
    // disk 10 sorts after disks 0 to 9.
    if (rest_a.size() != rest_b.size()) return rest_a.size() < rest_b.size();
    return rest_a < rest_b;
}

// Entries are separated by colons, and an empty one still takes up a slot, so that the numbers
// after it do not shift: in "/a::/b" the second path has index 2.
std::vector<std::optional<DriveLocation>> drives_from_variable(const std::string& value) {
    std::vector<std::optional<DriveLocation>> table;
    size_t begin = 0;
    while (true) {
        size_t end = value.find(':', begin);
        std::string entry = value.substr(begin, end == std::string::npos ? std::string::npos : end - begin);
        if (entry.empty())
            table.emplace_back(std::nullopt);
        else
            table.emplace_back(parse_drive_entry(entry));
        if (end == std::string::npos) break;
        begin = end + 1;
    }
    return table;
}

std::vector<std::optional<DriveLocation>> drives_that_could_be_ipods() {
    std::vector<std::optional<DriveLocation>> table;
    for (const std::string& node : ipod_candidate_nodes(query_block_disks()))
        table.emplace_back(DriveLocation{node, 0, {}, 0});
    return table;
}

// "fd:N": the descriptor is checked where the name enters, so that a number
// that holds no disk is refused rather than read as something else.
std::optional<DriveLocation> descriptor_drive(std::string_view rest) {
    DriveLocation location = parse_drive_entry(std::string(rest));
    const std::string number = location.path;
    // Nine digits fit in an int, so atoi cannot overflow. An empty result sends resolve_drive on
    // to its other forms, where text with a slash is still read as a path.
    if (!is_decimal(number) || number.size() > 9) return std::nullopt;
    const int fd = std::atoi(number.c_str());
    location.path = "fd:" + number;
    if (location.refusal != 0) return location;
    struct stat st {};
    // Descriptors 0 to 2 are the standard streams and are refused even when open; F_GETFD fails
    // for a number that is not open.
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
    // readlink writes no terminator, so the returned length sets the path. If the link cannot be
    // read, the path stays "fd:N".
    const ssize_t length = ::readlink(("/proc/self/fd/" + number).c_str(), target, kMaxDrivePathLength);
    if (length > 0) location.path.assign(target, static_cast<size_t>(length));
    return location;
}

}  // namespace

// A power of two has a single bit set, so size & (size - 1) is zero just for 512, 1024, 2048 and
// 4096 in this range.
bool is_valid_sector_size(long size) { return size >= 512 && size <= 4096 && (size & (size - 1)) == 0; }

// Splits at the last @: "disk.img@2048" gives the path disk.img and size 2048. A suffix that is
// not a number stays part of the path, while a number that is no valid size is cut off and refused
// with EINVAL.
DriveLocation parse_drive_entry(const std::string& entry) {
    DriveLocation location{entry, 0, {}, 0};
    size_t at = entry.rfind('@');
    std::string_view digits = std::string_view(entry).substr(at == std::string::npos ? entry.size() : at + 1);
    if (at != std::string::npos && is_decimal(digits)) {
        location.path = entry.substr(0, at);
        // Only the digits' count is looked at first: "@99999999999" must not wrap to a size that passes.
        long size = digits.size() <= 4 ? std::atol(std::string(digits).c_str()) : 0;
        if (is_valid_sector_size(size))
            location.file_sector_size = static_cast<int>(size);
        else
            location.refusal = EINVAL;
    }
    // Measured without the size suffix; this refusal replaces an EINVAL set above.
    if (location.path.size() > kMaxDrivePathLength) location.refusal = ENAMETOOLONG;
    return location;
}

std::vector<std::string> sort_block_device_names(std::vector<std::string> names) {
    std::sort(names.begin(), names.end(), natural_less);
    return names;
}

std::vector<std::optional<DriveLocation>> drive_table() {
    const char* value = std::getenv("QUORBEL_DRIVES");
    // A variable that is set, even to nothing, replaces the search for disks entirely.
    auto table = value ? drives_from_variable(value) : drives_that_could_be_ipods();
    for (size_t index = 0; index < table.size(); ++index)
        if (table[index]) table[index]->name = std::string(kDrivePrefix) + std::to_string(index);
    return table;
}

std::optional<DriveLocation> resolve_drive(const std::string& name) {
    std::string_view rest = name;
    if (starts_with_ignoring_case(rest, kDrivePrefix)) rest.remove_prefix(kDrivePrefix.size());
    std::optional<DriveLocation> location;
    const bool descriptor_form = rest.rfind(kDescriptorPrefix, 0) == 0;
    if (descriptor_form && (location = descriptor_drive(rest.substr(std::string_view(kDescriptorPrefix).size())))) {
        // a descriptor handed down
    } else if (is_decimal(rest)) {
        // Longer numbers are turned away before strtoul, and so before the table is built.
        if (rest.size() > 9) return std::nullopt;
        size_t index = std::strtoul(std::string(rest).c_str(), nullptr, 10);
        auto table = drive_table();
        if (index >= table.size()) return std::nullopt;
        location = table[index];
    } else if (rest.find('/') != std::string_view::npos) {
        location = parse_drive_entry(std::string(rest));
    }
    // The caller's own spelling replaces the name that drive_table gave, for refused locations
    // too.
    if (location) location->name = name;
    return location;
}

}  // namespace platform
