// The machine's own disks on Windows: its physical drives by number.
#include "platform/drive_table.h"

namespace platform {

// Both programs look at drives 0 to 26 at most; the system numbers its
// physical drives from 0 without gaps that matter here.
std::vector<std::optional<DriveLocation>> machine_drives() {
    constexpr int kDrives = 32;
    std::vector<std::optional<DriveLocation>> table;
    for (int number = 0; number < kDrives; ++number)
        table.emplace_back(DriveLocation{std::string(kDriveNamePrefix) + std::to_string(number), 0, {}, 0});
    return table;
}

}  // namespace platform
