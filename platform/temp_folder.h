// The program's private place for temporary files.
//
// The system's temporary directory is shared and writable by everyone; a
// program that runs as root and executes a file it wrote there could be made
// to run someone else's.  So every temporary name lives inside one folder that
// only this user can enter, made with a unique name for this run.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace platform {

// $TMPDIR when it names an existing folder by an absolute path, else /tmp.
// Without a trailing separator.
std::string system_temp_directory();

// Whether nobody but root and this user can change what a folder's path leads
// to.  A private folder made in a folder that someone else can change is not
// private: its owner could rename it away and put a folder of their own in
// its place.  So the path, with its links resolved once, must consist of
// folders that belong to root or to this user, none of which others may
// write to unless it carries the sticky bit (as /tmp does: there others
// cannot rename or remove what is not theirs).
struct FolderTrust {
    std::string resolved;  // the path with its links resolved; empty when the folder is not trusted
    std::string problem;   // why not, in words: "the folder /x belongs to user 1000"
};
FolderTrust check_folder_trust(const std::string& path);

// Which folder a path leads to, to tell later that it still leads to the very
// folder that was made.  Empty when the path is not a folder itself (a
// symbolic link to one is not).
struct FolderIdentity {
    uint64_t device = 0;
    uint64_t inode = 0;
    bool operator==(const FolderIdentity&) const = default;
};
std::optional<FolderIdentity> folder_identity(const std::string& path);

// Makes a new folder "<parent>/<prefix>XXXXXX" (six random letters and
// digits) under a name nobody holds, closed to other users (on Linux mode
// 0700; on Windows open to its owner, the system and the administrators
// only); empty when it cannot (errno says why).
std::optional<std::string> make_private_folder(const std::string& parent, const std::string& prefix);

// Creates a new empty file "<folder>/<prefix><hex digits><suffix>" exclusively
// (closed to other users, never through a link) and returns its full path;
// the digits are chosen so the name does not exist yet.  Empty when it
// cannot.
std::optional<std::string> create_unique_file(const std::string& folder, const std::string& prefix,
                                              const std::string& suffix);

// Removes an empty folder.
bool remove_folder(const std::string& path);

// False when the folder's file system refuses to run programs (mounted noexec).
bool folder_allows_programs(const std::string& path);

}  // namespace platform
