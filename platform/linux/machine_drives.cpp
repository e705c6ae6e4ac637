// The machine's own disks on Linux: the whole disks of /sys/block that could
// be an iPod (in the order of platform/portable/disk_candidates.cpp); and
// disks handed down as "fd:N".
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string_view>

#include "platform/block_disks.h"
#include "platform/drive_table.h"

namespace platform {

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
