// Files a user hands the program (a payload set, a folder to restore from),
// read once into a place of the program's own.
//
// Run as root for someone else (sudo, pkexec), the program reads such a file
// with that user's rights (user_identity.h): a file the user could not read
// is refused, never read by root.  The folder is opened once and each file
// inside it by its name relative to the open folder, never through a link,
// so a folder renamed or swapped after the open changes nothing that is
// read.  Only regular files are read: a link, a FIFO, a device or a folder
// at the name is refused without waiting on it.  What was copied is what the
// caller checks and uses; a later change of the user's file does not reach
// it.
#pragma once

#include <cstdint>
#include <string>

#include "platform/user_folders.h"

namespace platform {

// An open folder of the user's; `error` is the system's code when it could
// not be opened (ELOOP for a symbolic link, ENOTDIR for something else than
// a folder).
struct SourceFolder {
    int handle = -1;
    std::string path;
    int error = 0;
    explicit operator bool() const { return handle >= 0; }
};

SourceFolder open_source_folder(const InvokingUser& user, const std::string& path);

// Copies the regular file `name` of the folder into the new file `target`
// (created exclusively, mode 0600, with the program's own rights), at most
// `most` bytes; `copied` is its length.  False with errno set when it
// cannot: ENOENT (no such name), ELOOP (a symbolic link), EISDIR (a folder),
// EINVAL (a FIFO, a socket or a device), EACCES (the user may not read it),
// EFBIG (longer than `most`), or the reason the copy failed.  A target left
// by a failed copy is removed.
bool copy_source_file(const SourceFolder& folder, const InvokingUser& user, const std::string& name,
                      const std::string& target, uint64_t most, uint64_t& copied);

void close_source_folder(SourceFolder& folder);

}  // namespace platform
