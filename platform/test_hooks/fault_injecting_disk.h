// The fault plan's wrapper around an open disk: before each lock, seek,
// read, write and flush it asks the plan (fault_plan.h) and fails the
// operation, shortens it, corrupts what it read, or lets it through; it
// keeps the power-cut model of deferred writes (power_cut.h).  The opens
// are asked about by the test build's opener (hooked_devices.cpp), which
// wraps every disk it opens.
#pragma once

#include <functional>
#include <memory>

#include "platform/disk_device.h"
#include "platform/drive_table.h"
#include "platform/test_hooks/fault_plan.h"

namespace platform {

// A disk that acts on the plan's answer itself, so that its own record can
// tell the plan's failures and short transfers from its own (the disk held
// in memory, memory_drive.h).
class PlanAwareDisk : public DiskDevice {
public:
    virtual bool lock_with(FaultAction fault) = 0;
    virtual bool seek_with(int64_t offset, FaultAction fault) = 0;
    virtual int64_t read_with(void* buffer, size_t count, FaultAction fault) = 0;
    virtual int64_t write_with(const void* buffer, size_t count, FaultAction fault) = 0;
    virtual bool flush_with(FaultAction fault) = 0;
    // How to put back what a write of `count` bytes at the position would
    // replace; empty when it would replace nothing.
    virtual std::function<void()> undo_of_write(size_t count) = 0;

    bool lock(std::string*) override { return lock_with(FaultAction::proceed); }
    bool seek(int64_t offset) override { return seek_with(offset, FaultAction::proceed); }
    int64_t read(void* buffer, size_t count) override { return read_with(buffer, count, FaultAction::proceed); }
    int64_t write(const void* buffer, size_t count) override {
        return write_with(buffer, count, FaultAction::proceed);
    }
    bool flush() override { return flush_with(FaultAction::proceed); }
};

// A system disk opened from `home` (which the power-cut model opens again
// to put bytes back), wrapped.
std::unique_ptr<DiskDevice> with_fault_plan(std::unique_ptr<DiskDevice> disk, const DriveLocation& home,
                                            DiskAccess access);
// A disk held in memory, wrapped.
std::unique_ptr<DiskDevice> with_fault_plan(std::unique_ptr<PlanAwareDisk> disk, DiskAccess access);

}  // namespace platform
