// Inside the Linux platform: the descriptor that carries the kernel's
// exclusive claim of a locked block device.  The kernel takes some requests
// (re-reading the partition table) from the claim's holder only.
#pragma once

#include <string>

#include "platform/raw_disk.h"

namespace platform {

// The claim's descriptor, or -1 when the handle holds none.
int claim_descriptor(DiskHandle handle);

// The path the handle's drive was opened by ("" when the handle is unknown).
std::string opened_drive_path(DiskHandle handle);

// Keeps the disk service's words for its last refusal (disk_service.h).
void note_disk_service_problem(const std::string& problem);

}  // namespace platform
