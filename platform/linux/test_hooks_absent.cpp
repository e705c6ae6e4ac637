// The fault plan and the in-memory drive as a program built for users has
// them: absent.  No plan is ever read (QUORBEL_FAULT_PLAN and
// QUORBEL_FAULT_COUNT mean nothing to such a program), every operation
// proceeds, and no path is a memory drive, so every disk is a real one.
// Test builds link fault_plan.cpp and memory_drive.cpp in this file's place
// (QUORBEL_TEST_HOOKS in the top CMakeLists.txt).
#include <cerrno>

#include "platform/fault_plan.h"
#include "platform/linux/memory_drive_backend.h"
#include "platform/linux/power_cut.h"

namespace platform {

FaultAction inject_fault(FaultOp) { return FaultAction::proceed; }

size_t short_count(size_t count, size_t unit) {
    if (unit == 0) unit = 1;
    return count / 2 / unit * unit;
}

void corrupt_read(void*, int64_t) {}

namespace detail {

bool power_cut_armed() { return false; }
void note_unflushed_write(std::function<void()>) {}
void note_flushed() {}

}  // namespace detail

namespace memory_backend {
namespace {

// Never reached: no path and no handle belongs to a memory drive.
template <typename Result>
Result no_such_drive(Result failure) {
    errno = ENODEV;
    return failure;
}

}  // namespace

bool owns_path(const std::string&) { return false; }
bool owns_handle(DiskHandle) { return false; }

DiskHandle open(const std::string&, DiskAccess, FaultAction) { return no_such_drive(kInvalidDiskHandle); }
bool lock(DiskHandle, FaultAction) { return no_such_drive(false); }
bool unlock(DiskHandle) { return no_such_drive(false); }
int sector_size(DiskHandle) { return no_such_drive(-1); }
int64_t size(DiskHandle) { return no_such_drive(int64_t{-1}); }
bool seek(DiskHandle, int64_t, FaultAction) { return no_such_drive(false); }
int64_t read(DiskHandle, void*, size_t, FaultAction) { return no_such_drive(int64_t{-1}); }
int64_t write(DiskHandle, const void*, size_t, FaultAction) { return no_such_drive(int64_t{-1}); }
bool flush(DiskHandle, FaultAction) { return no_such_drive(false); }
void close(DiskHandle) {}

}  // namespace memory_backend
}  // namespace platform
