// The machine's own disks on Windows: the physical drives that could be an
// iPod (on USB or removable, never the disk of the Windows folder), in the
// order of their numbers (block_disks.h).
#include "platform/block_disks.h"
#include "platform/drive_table.h"

namespace platform {

std::vector<std::optional<DriveLocation>> machine_drives() {
    std::vector<std::optional<DriveLocation>> table;
    for (const std::string& path : physical_drive_candidates(query_block_disks()))
        table.emplace_back(DriveLocation{path, 0, {}, 0});
    return table;
}

// Windows hands no disk down by descriptor: "fd:N" names no disk there.
std::optional<DriveLocation> handed_down_drive(std::string_view) { return std::nullopt; }

}  // namespace platform
