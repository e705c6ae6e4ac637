// What kind of disk a resolved drive is: a disk image file, a loop device
// (a file made to look like a disk), or any other disk, which may be a real
// one.  A build that carries stand-ins for code that runs on the iPod writes
// them only to the first two.
#pragma once

#include "platform/drive_table.h"

namespace platform {

enum class DriveKind { image_file, loop_device, other_disk };

// A drive that cannot be examined counts as other_disk.
DriveKind drive_kind(const DriveLocation& drive);

}  // namespace platform
