// Inside the test hooks: the opens of the disks of memory_drive.h.
#pragma once

#include <memory>
#include <string>

#include "platform/test_hooks/fault_injecting_disk.h"

namespace platform {

// True when a disk held in memory is registered at the path.
bool is_memory_drive(const std::string& path);

// Opens the registered drive at the path, after the plan's answer about the
// open; nullptr (errno as the plan set it) when the plan fails it.
std::unique_ptr<PlanAwareDisk> open_memory_disk(const std::string& path, DiskAccess access, FaultAction fault);

}  // namespace platform
