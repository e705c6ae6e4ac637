// On Windows the drive table is the physical drives by number, and no device
// manager's records are read: a disk's vendor, model and serial stay unknown
// here, and the install log names the disk by its path and size.
#include "platform/block_disks.h"

namespace platform {

std::vector<BlockDiskFacts> query_block_disks(const SystemTables&) { return {}; }

std::optional<BlockDiskFacts> describe_block_disk(const std::string&, const SystemTables&) { return std::nullopt; }

}  // namespace platform
