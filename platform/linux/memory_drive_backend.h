// The raw-disk calls for drives registered with register_memory_drive().
// raw_disk.cpp sends a call here when the name or handle is a memory drive's,
// after it has asked the fault plan; each call honours the plan's answer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/fault_plan.h"
#include "platform/raw_disk.h"

namespace platform::memory_backend {

bool owns_path(const std::string& path);
bool owns_handle(DiskHandle handle);

DiskHandle open(const std::string& path, DiskAccess access, FaultAction fault);
bool lock(DiskHandle handle, FaultAction fault);
bool unlock(DiskHandle handle);
int sector_size(DiskHandle handle);
int64_t size(DiskHandle handle);
bool seek(DiskHandle handle, int64_t offset, FaultAction fault);
int64_t read(DiskHandle handle, void* buffer, size_t count, FaultAction fault);
int64_t write(DiskHandle handle, const void* buffer, size_t count, FaultAction fault);
bool flush(DiskHandle handle, FaultAction fault);
void close(DiskHandle handle);

}  // namespace platform::memory_backend
