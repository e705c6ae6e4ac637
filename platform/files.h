// Ordinary files, opened for one transfer and held meanwhile.
//
// Every open takes a non-blocking flock: exclusive for writing, so two
// transfers never write one file; shared for reading, so a file being read
// cannot be changed by a writer that locks, while other readers (a second
// copy of the program reading its own file) may read it too.  A lock that is
// refused fails the open with EBUSY.
//
// Files the program creates are created exclusively and never through a
// symbolic link: a name that already exists, as a file or as a link, is
// refused rather than followed or reused.
//
// The fault plan of fault_plan.h applies to open, seek, read and write, as it
// does to drives.  Every call that fails leaves the reason in errno;
// platform::last_error() and platform::error_text() (raw_disk.h) give it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace platform {

using FileHandle = int;
inline constexpr FileHandle kInvalidFileHandle = -1;

enum class FileMode {
    read,         // an existing file, read only
    read_write,   // an existing file, read and written in place, never truncated
    create_new,   // a new file, written; fails when the name exists in any form
};

// Opens and locks a file.  With follow_links false (the default) a symbolic
// link at the last component of the path is refused.  permissions apply to
// create_new only.
FileHandle open_file(const std::string& path, FileMode mode, bool follow_links = false,
                     unsigned permissions = 0600);

bool seek_file(FileHandle handle, int64_t offset);

// Moves up to count bytes; fewer only at the end of the file.  -1 on failure.
int64_t read_file(FileHandle handle, void* buffer, size_t count);
int64_t write_file(FileHandle handle, const void* buffer, size_t count);

// Size of the open file in bytes, -1 on failure.
int64_t file_size(FileHandle handle);

// Releases the handle and its lock.
void close_file(FileHandle handle);

// Size of the named file without opening it for a transfer (others may use it
// meanwhile); symbolic links are followed.  -1 when it cannot be opened.
int64_t file_length(const std::string& path);

// Removes a name (a file or a symbolic link, never a folder).
bool remove_file(const std::string& path);

}  // namespace platform
