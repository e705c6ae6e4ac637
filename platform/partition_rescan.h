// Asking the system to read a disk's partition table again after it changed.
#pragma once

#include "platform/raw_disk.h"

namespace platform {

// For a disk device: has the system read its partition table again so that
// new partitions appear at once.  Does nothing for an image file.  Best made
// through a handle that holds the lock (lock_drive): the lock waits for the
// system's probe of the disk and keeps it off meanwhile.  False when the
// system refused (on Linux: a loop device without partition scanning, a disk
// another program holds exclusively, or a partition open elsewhere).  Callers
// treat it as best effort.
bool reread_partition_table(DiskHandle handle);

}  // namespace platform
