// Raw access to a whole disk (or a disk image file) in whole sectors.
//
// A handle is opened by drive name (see drive_table.h), past the system's
// cache of file contents where the disk allows it, and a write is on the
// medium when the call returns.  Exclusive use is a separate step, so that
// callers can tell "cannot open" from "someone else has it".
// A handle opened for deferred writing skips the wait for each write: its
// writes may sit in the device's own cache until flush_drive.
//
// Every call that fails leaves the reason in last_error(); error_text() gives
// the system's words for it.
//
// Each handle stands for an open disk device (disk_device.h).  In a test
// build only, a path registered with register_memory_drive()
// (test_hooks/memory_drive.h) is a disk held in memory, and the fault plan
// (test_hooks/fault_plan.h) can make any open, lock, seek, read, write or
// flush fail or come up short; a program built for users has neither.
#pragma once

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <future>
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

enum class DiskAccess {
    read_only,
    write_only,  // every write is on the medium when the call returns
    read_write,  // the same, and reads
    // Reads and writes past the system's cache, but a write may still sit in
    // the device's volatile cache when the call returns: it is on the medium
    // only after a flush_drive that succeeded.  For long streams whose order
    // does not matter until their end.
    read_write_deferred,
};

struct DriveLocation;

// Why an open or a lock of a drive failed, as the call that failed returns
// it: the system's error (the one last_error() then gives) and, when the
// system's disk service (disk_service.h) was asked and refused, its words
// for why (else empty).
struct DriveRefusal {
    int error = 0;
    std::string service_words;
};

// Opens a resolved drive (drive_table.h).  No lock is taken.  On failure
// `refusal`, when given, says why.
DiskHandle open_drive(const DriveLocation& drive, DiskAccess access, DriveRefusal* refusal = nullptr);
// Resolves the name, then opens the drive it stands for; a name that stands
// for nothing fails with ENOENT.
DiskHandle open_drive(const std::string& name, DiskAccess access, DriveRefusal* refusal = nullptr);

// Exclusive use of the drive by this process, held until unlock_drive or
// close_drive: no other program reads stale data from it or writes to it
// while it is changed, and the system's own file systems keep off it.  A
// holder that lets go by itself (the system probing the disk after another
// program's write, a volume whose files are being closed) is waited for, up
// to ten seconds; a file system in use on the disk, a device built on it and
// another copy of our programs (which marks the drives it holds) are refused
// at once.  A refusal fails with EBUSY.  (On Linux: an exclusive flock and,
// for a block device, the kernel's exclusive claim; on Windows: the volumes
// of the disk locked and dismounted.)  On failure `refusal`, when given, says
// why.
bool lock_drive(DiskHandle handle, DriveRefusal* refusal = nullptr);
bool unlock_drive(DiskHandle handle);

// Bytes per logical sector: the block device's, the "@N" of an image file,
// else 512.  -1 on failure.
int drive_sector_size(DiskHandle handle);

// Total size in bytes; -1 on failure.
int64_t drive_size(DiskHandle handle);

// Positions the handle; a negative offset fails with EINVAL.
bool seek_drive(DiskHandle handle, int64_t offset);

// One synchronous transfer at the current position.  Returns the number of
// bytes moved (fewer than asked only at the end of the drive, or when a call
// failed after some bytes) or -1.  Fewer than asked leaves the reason in
// last_error() as a failure does: the system's, else EIO.
int64_t read_drive(DiskHandle handle, void* buffer, size_t count);
int64_t write_drive(DiskHandle handle, const void* buffer, size_t count);

// A read that goes on while the caller does other work, so that the disk is
// kept busy meanwhile.  start_read_drive stands for seek_drive to `offset`
// and read_drive of `count` bytes into `buffer`, and takes their places in
// the test builds' fault plan at once, in the caller's order; the transfer
// itself runs on a thread of its own.  finish_read_drive waits for it and
// gives what read_drive would have given, its reason in last_error().  Until
// then the handle and the buffer belong to the read: nothing else may use
// them.  A read not finished is waited for when its DriveRead goes.
class DriveRead {
public:
    DriveRead() = default;
    ~DriveRead() { drain(); }
    DriveRead(const DriveRead&) = delete;
    DriveRead& operator=(const DriveRead&) = delete;

    // Whether a read was started and not finished yet.
    bool pending() const { return pending_.valid() || ran_here_; }
    // Runs `transfer` (which gives the bytes moved), on a thread of its own
    // where one can be had, else here and now.
    void run(std::function<int64_t()> transfer);
    // The bytes `transfer` moved, errno what it left; -1 with EINVAL when
    // none was started.
    int64_t wait();
    // Waits for a transfer started, if any, and forgets what it gave.
    void drain() {
        if (pending_.valid()) pending_.wait();
        pending_ = {};
        ran_here_ = false;
    }

private:
    struct Result {
        int64_t moved = -1;
        int error = 0;
    };
    std::future<Result> pending_;
    Result here_;
    bool ran_here_ = false;
};

// False, with the reason in last_error(), when the read could not be
// started (the handle is unknown or the seek failed).
bool start_read_drive(DiskHandle handle, int64_t offset, void* buffer, size_t count, DriveRead& read);
int64_t finish_read_drive(DriveRead& read);

// Puts every write made to the drive so far onto the medium (the device's
// cache flushed), and says whether the device confirmed it.  False with the
// system's error when any of those writes may be lost.
bool flush_drive(DiskHandle handle);

// Releases the handle and any lock it holds.  A handle opened for deferred
// writing is not flushed by closing it.
void close_drive(DiskHandle handle);

// Zero-filled, page-aligned memory; nullptr on failure.
void* allocate_transfer_buffer(size_t size);
// Gives back memory of allocate_transfer_buffer, with the size it was asked for.
void release_transfer_buffer(void* memory, size_t size);

// The code of the last failed platform call, and the system's text for a code
// (ending in a line end, as the Windows texts do).
int last_error();
std::string error_text(int code);

// The system's text for a code without its line end, to stand inside a sentence.
inline std::string error_words(int code) {
    std::string words = error_text(code);
    while (!words.empty() && (words.back() == '\n' || words.back() == '\r')) words.pop_back();
    return words;
}

}  // namespace platform
