// Ordinary files, opened for one transfer and held meanwhile.
//
// Every open takes a lock without waiting: exclusive for writing, so two
// transfers never write one file; shared for reading, so a file being read
// cannot be changed by a writer that locks, while other readers (a second
// copy of the program reading its own file) may read it too.  A lock that is
// refused fails the open with EBUSY.  (On Linux a flock; on Windows the
// open's share mode.)
//
// Files the program creates are created exclusively and never through a
// symbolic link: a name that already exists, as a file or as a link, is
// refused rather than followed or reused.
//
// In a test build the fault plan of test_hooks/fault_plan.h applies to open,
// seek, read and write, as it does to drives (file_transfers.h).  Every call
// that fails leaves the reason in errno; platform::last_error() and
// platform::error_text() (raw_disk.h) give it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace platform {

using FileHandle = int;
inline constexpr FileHandle kInvalidFileHandle = -1;

enum class FileMode {
    read,         // an existing file, read only
    read_any,     // an existing name of any kind (a device such as /dev/null
                  // too), read only: the caller looks at what it opened
    read_write,   // an existing file, read and written in place, never truncated
    create_new,   // a new file, written; fails when the name exists in any form
};

struct DriveLocation;

// Opens and locks a file.  With follow_links false (the default) a symbolic
// link at the last component of the path is refused.  permissions apply to
// create_new only.  The open never blocks: a FIFO, a socket or a device at
// the name is refused (EINVAL) without waiting for a writer, except by
// read_any, which opens it (without waiting) and leaves the judging to the
// caller.
FileHandle open_file(const std::string& path, FileMode mode, bool follow_links = false,
                     unsigned permissions = 0600);

// An output file of a transfer: created when missing (permissions before the
// process's file-creation mask), else emptied; links are followed, as a user
// naming an output file expects.  A folder fails with EISDIR; a device or a
// FIFO is written as it is (never emptied; a FIFO without a reader fails at
// once).  It must not reach `disk` (see file_reaches_drive): such a file
// fails with EBUSY before anything in it is changed.  Locked exclusively.
FileHandle open_output_file(const std::string& path, unsigned permissions, const DriveLocation& disk);

// True when writing through the name or the open file would change the
// drive's bytes: the same file under any name (a symbolic or hard link,
// /proc/self/fd/N), the same block device or a partition of it, or a loop
// device whose backing file is the drive, and the other way round.  A name
// that does not exist reaches nothing.
bool path_reaches_drive(const std::string& path, const DriveLocation& disk);
bool file_reaches_drive(FileHandle handle, const DriveLocation& disk);

// Removes an output file that a failed transfer left, but only while the
// name still leads to that open file: a name since replaced is left alone.
// Device nodes are never removed.  The handle stays open.
bool remove_output_file(const std::string& path, FileHandle handle);

// True when the open file is a regular file (EINVAL otherwise, EISDIR for a
// folder).  Inputs that could never end, such as /dev/zero, fail this.
bool is_regular(FileHandle handle);

bool seek_file(FileHandle handle, int64_t offset);

// Moves up to count bytes; fewer only at the end of the file or when a call
// failed after some bytes had moved (a file system that filled).  -1 on
// failure.  Fewer than asked leaves the reason in last_error() as a failure
// does: the system's (ENOSPC for the full file system), else EIO.
int64_t read_file(FileHandle handle, void* buffer, size_t count);
int64_t write_file(FileHandle handle, const void* buffer, size_t count);

// Size of the open file in bytes, -1 on failure.
int64_t file_size(FileHandle handle);

// Releases the handle and its lock.
void close_file(FileHandle handle);

// Another handle of the same open file (sharing its position and its lock,
// which lasts while either is open), so that a file once opened can be read
// again without being looked up by its name; kInvalidFileHandle on failure.
FileHandle duplicate_file(FileHandle handle);

// Size of the named file without opening it for a transfer (others may use it
// meanwhile); symbolic links are followed.  -1 when it cannot be opened.
int64_t file_length(const std::string& path);

// Removes a name (a file or a symbolic link, never a folder).
bool remove_file(const std::string& path);

}  // namespace platform
