// A disk held in memory, for tests and fuzzing: no files, no processes.
//
// After register_memory_drive(path, ...), open_drive() on any name that
// resolves to `path` (for instance "\\.\PhysicalDrive/mem/ipod" or a
// QUORBEL_DRIVES entry "/mem/ipod") works on the caller's byte vector instead
// of the file system.  It behaves like an unbuffered block device:
//   - reads and writes are whole sectors at sector-aligned positions, else
//     they fail with EINVAL;
//   - a read past the end gives the bytes up to the end (0 at the end); a
//     write that runs past the end is short, one that starts there fails with
//     ENOSPC; the vector never grows;
//   - a handle opened read-only refuses writes with EBADF;
//   - one handle at a time may hold the lock; another gets EBUSY.
//   - a handle opened for deferred writing keeps its writes in the drive's
//     volatile cache until flush_drive: the fault plan's cut and tear kinds
//     undo those not flushed yet, as a cut of the power would lose them.
// The fault plan (fault_plan.h) applies to it as to a real disk.
//
// Every operation on the drive is logged, so a test can check which bytes an
// action wrote and whether it wrote after a failure.  Handles are numbers no
// real descriptor can take.  Single-threaded.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace platform {

// `bytes` must outlive the registration.  Registering a path again replaces
// the earlier drive and clears its log.
void register_memory_drive(const std::string& path, std::vector<uint8_t>* bytes, int sector_size);
void unregister_memory_drive(const std::string& path);

enum class MemoryEventKind { open, lock, seek, read, write, flush };

struct MemoryDriveEvent {
    MemoryEventKind kind;
    int64_t offset;     // position of a seek, read or write; 0 for open, lock and flush
    int64_t requested;  // bytes asked for (reads and writes)
    int64_t result;     // bytes moved, 0 for a successful open/lock/seek/flush, -1 for a failure
    bool injected;      // the failure or short count came from the fault plan

    bool failed_or_short() const { return result < 0 || result < requested; }
};

// What happened on the drive since it was registered or the log was cleared.
const std::vector<MemoryDriveEvent>& memory_drive_log(const std::string& path);
void clear_memory_drive_log(const std::string& path);

}  // namespace platform
