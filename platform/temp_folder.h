// The program's private place for temporary files.
//
// The system's temporary directory is shared and writable by everyone; a
// program that runs as root and executes a file it wrote there could be made
// to run someone else's.  So every temporary name lives inside one folder that
// only this user can enter, made with a unique name for this run.
#pragma once

#include <optional>
#include <string>

namespace platform {

// $TMPDIR when it names an existing folder by an absolute path, else /tmp.
// Without a trailing separator.
std::string system_temp_directory();

// Makes a new folder "<parent>/<prefix>XXXXXX" with mode 0700 and a unique
// name; empty when it cannot (errno says why).
std::optional<std::string> make_private_folder(const std::string& parent, const std::string& prefix);

// Creates a new empty file "<folder>/<prefix><hex digits><suffix>" exclusively
// (mode 0600, never through a link) and returns its full path; the digits are
// chosen so the name does not exist yet.  Empty when it cannot.
std::optional<std::string> create_unique_file(const std::string& folder, const std::string& prefix,
                                              const std::string& suffix);

// Removes an empty folder.
bool remove_folder(const std::string& path);

// False when the folder's file system refuses to run programs (mounted noexec).
bool folder_allows_programs(const std::string& path);

}  // namespace platform
