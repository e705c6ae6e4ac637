// Inside the platform layer: the open disks that the handles of raw_disk.h
// stand for.
//
// A disk is a DiskDevice: the system's own (platform/<system>/raw_disk.cpp)
// or, in a test build, a disk held in memory, either one wrapped by the fault
// plan (platform/test_hooks/).  A DiskOpener makes them; raw_disk.h's calls
// keep a table from handles to devices (portable/disk_handles.cpp) and go
// through disk_opener(), which a program for users links as the system's
// opener itself (portable/system_devices.cpp) and a test build as the test
// hooks' opener around it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "platform/drive_kind.h"
#include "platform/raw_disk.h"

namespace platform {

// Each system's own open disk, with what only that system can do with it
// (the kernel's claim, a rescan of the partition table): see
// platform/<system>/system_disk.h.
class SystemDisk;

// One open disk.  Every call that fails sets errno, as raw_disk.h describes;
// closing is destroying.
class DiskDevice {
public:
    virtual ~DiskDevice() = default;

    // The number its handle carries: for a system disk the system's own
    // descriptor, which a program started with the disk inherits as such.
    virtual DiskHandle number() const = 0;

    // A lock that asked the system's disk service and was refused puts the
    // service's words into `service_words` (when given).
    virtual bool lock(std::string* service_words) = 0;
    virtual bool unlock() = 0;
    virtual int sector_size() = 0;
    virtual int64_t size() = 0;
    // Where the next transfer starts, in bytes; -1 on failure.
    virtual int64_t position() = 0;
    virtual bool seek(int64_t offset) = 0;
    virtual int64_t read(void* buffer, size_t count) = 0;
    // A read at the position split in two (raw_disk.h's start_read_drive):
    // whatever must happen in the caller's order happens now, and the work
    // given back does the transfer, on whichever thread runs it, and gives
    // what read() would have given.  Nothing else uses the disk until it has
    // run.
    virtual std::function<int64_t()> begin_read(void* buffer, size_t count) {
        return [this, buffer, count] { return read(buffer, count); };
    }
    virtual int64_t write(const void* buffer, size_t count) = 0;
    virtual bool flush() = 0;

    // The system's disk underneath, or nullptr for a disk the system does not hold.
    virtual SystemDisk* system_disk() { return nullptr; }
};

class DiskOpener {
public:
    virtual ~DiskOpener() = default;

    // Opens a resolved drive; a null drive stands for a name that resolved
    // to nothing (ENOENT).  nullptr with errno set when it fails, and the
    // words of the system's disk service in `service_words` (when given)
    // when it was asked and refused.
    virtual std::unique_ptr<DiskDevice> open(const DriveLocation* drive, DiskAccess access,
                                             std::string* service_words) = 0;
    virtual DriveKind kind(const DriveLocation& drive) = 0;
};

// The system's opener (platform/<system>/raw_disk.cpp).
DiskOpener& system_disk_opener();

// The opener raw_disk.h's calls use (see above).
DiskOpener& disk_opener();

// The open disk behind a handle, or nullptr (errno EBADF).
DiskDevice* disk_device(DiskHandle handle);

}  // namespace platform
