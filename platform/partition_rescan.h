// Asking the kernel to read a disk's partition table again after it changed.
#pragma once

#include "platform/raw_disk.h"

namespace platform {

// For a block device: re-reads its partition table so that new partitions
// appear at once.  Does nothing for an image file.  False when the kernel
// refused: a loop device without partition scanning, or a disk someone holds
// exclusively (this process too: let go of the lock first).  Callers treat it
// as best effort.
bool reread_partition_table(DiskHandle handle);

}  // namespace platform
