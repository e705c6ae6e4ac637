// Inside the Linux platform: the descriptor that carries the kernel's
// exclusive claim of a locked block device.  The kernel takes some requests
// (re-reading the partition table) from the claim's holder only.
#pragma once

#include "platform/raw_disk.h"

namespace platform {

// The claim's descriptor, or -1 when the handle holds none.
int claim_descriptor(DiskHandle handle);

}  // namespace platform
