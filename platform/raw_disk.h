// Raw access to a whole disk (or a disk image file) in whole sectors.
//
// This is the platform's stand-in for the Windows raw-disk calls.  A handle is
// opened by drive name (see drive_table.h), without the page cache where the
// file system allows it and with synchronous writes, so a write is on the
// device when the call returns.  Exclusive use is a separate step, as it is on
// Windows, so that callers can tell "cannot open" from "someone else has it".
//
// Every call that fails leaves the reason in last_error(); error_text() gives
// the system's words for it.
//
// For tests, a path registered with register_memory_drive() (memory_drive.h)
// is a disk held in memory, and the fault plan (fault_plan.h) can make any
// open, lock, seek, read or write fail or come up short.
#pragma once

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <string>

namespace platform {

using DiskHandle = int;
inline constexpr DiskHandle kInvalidDiskHandle = -1;

// The error of an open that found something that is neither a disk nor a
// disk image file (a FIFO, a character device, a console).
#ifdef _WIN32
inline constexpr int kNotADiskError = ENODEV;
#else
inline constexpr int kNotADiskError = ENOTBLK;
#endif

enum class DiskAccess { read_only, write_only, read_write };

struct DriveLocation;

// Opens a resolved drive (drive_table.h).  No lock is taken.
DiskHandle open_drive(const DriveLocation& drive, DiskAccess access);
// Resolves the name, then opens the drive it stands for; a name that stands
// for nothing fails with ENOENT.
DiskHandle open_drive(const std::string& name, DiskAccess access);

// Exclusive use of the drive by this process: an exclusive flock (which also
// keeps the device manager from probing the disk while it is being changed)
// and, for a block device, the kernel's exclusive claim, which a mounted
// partition or another claim refuses.  Held until unlock_drive or close_drive.
// A holder that lets go by itself, such as the device manager probing the
// disk after a write, is waited for, up to ten seconds; a mounted partition,
// a device built on the disk and another copy of our programs (which marks
// the drives it holds) are refused at once.  A refusal fails with EBUSY.
bool lock_drive(DiskHandle handle);
bool unlock_drive(DiskHandle handle);

// Bytes per logical sector: the block device's, the "@N" of an image file,
// else 512.  -1 on failure.
int drive_sector_size(DiskHandle handle);

// Total size in bytes; -1 on failure.
int64_t drive_size(DiskHandle handle);

// Positions the handle; a negative offset fails with EINVAL.
bool seek_drive(DiskHandle handle, int64_t offset);

// One synchronous transfer at the current position.  Returns the number of
// bytes moved (fewer than asked only at the end of the drive) or -1.
int64_t read_drive(DiskHandle handle, void* buffer, size_t count);
int64_t write_drive(DiskHandle handle, const void* buffer, size_t count);

// Releases the handle and any lock it holds.
void close_drive(DiskHandle handle);

// Zero-filled, page-aligned memory that is never given back; nullptr on failure.
void* allocate_transfer_buffer(size_t size);

// The code of the last failed platform call, and the system's text for a code
// (ending in a line end, as the Windows texts do).
int last_error();
std::string error_text(int code);

}  // namespace platform
