// The folders that belong to the person the program works for: where backups
// and logs are kept.
//
// The installer runs as root, mostly through sudo or pkexec on behalf of an
// ordinary user.  What it keeps for that user goes into the user's own home
// and belongs to the user, closed to everybody else (on Linux folders mode
// 0700, files mode 0600; on Windows the user's local application data, which
// the system keeps to the user).  Because the user can change their own home
// while root writes there, all the work below the home is done with the
// user's own file-system identity (user_identity.h), so that it goes only
// where the user may go and what it makes is the user's from the start;
// every folder below the home is opened one step at a time without following
// links, each must belong to the user (or root) and be closed to other users,
// and every file is created new, never through a link.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/files.h"

namespace platform {

#ifdef _WIN32
inline constexpr char kFolderSeparator = '\\';
// The longest path the programs' file calls accept (MAX_PATH less its NUL).
inline constexpr size_t kLongestPath = 259;
#else
inline constexpr char kFolderSeparator = '/';
// The longest path the system's file calls accept (PATH_MAX less its NUL).
inline constexpr size_t kLongestPath = 4095;
#endif

// A plain entry name: one name inside a folder, by one rule on every system:
// not empty, not "." or "..", and without '/', '\\', ':' or a zero byte (a
// folder separator or a drive's mark on one system or the other).  Every
// call below that takes a name refuses any other name.
bool is_plain_entry_name(std::string_view name);

// The steps of a folder path relative to a base folder ("quorbel/backups"),
// separated by '/'; nothing when a step is not a plain entry name.
std::optional<std::vector<std::string>> relative_folder_steps(const std::string& relative);

struct InvokingUser {
    uint32_t uid = 0;
    uint32_t gid = 0;
    std::string name;
    std::string home;
    // True when the process runs as root for someone else (sudo, pkexec):
    // its work in the user's folders is then done as the user.
    bool acting_for_other = false;
    // The user's own $XDG_DATA_HOME and $XDG_STATE_HOME, when the process
    // runs as the user and they hold absolute paths; empty otherwise (an
    // environment passed through sudo is root's, not the user's).
    std::string data_home_setting;
    std::string state_home_setting;
};

// The user who ran sudo or pkexec when the process runs as root through one
// of them (SUDO_UID, PKEXEC_UID), else the process's own user; the home comes
// from the user database, or from $HOME for the process's own user.
InvokingUser invoking_user();

enum class UserBase {
    data,   // $XDG_DATA_HOME, else ~/.local/share
    state,  // $XDG_STATE_HOME, else ~/.local/state
};

// The base folder's path for the user (not made, not checked).
std::string user_base_path(const InvokingUser& user, UserBase base);

// An open folder of the user's.  `problem` says in words why it could not be
// opened or made; then fd is -1.
struct UserFolder {
    int fd = -1;
    std::string path;
    // Whose folder it is: the file work in it is done as that user.
    InvokingUser user;
    std::string problem;
    int error = 0;  // the system's code behind the problem, when there is one
    explicit operator bool() const { return fd >= 0; }
};

// The path of the entry `name` of the folder, as the system writes paths
// (one separator throughout: the folder's path uses the system's own).
inline std::string entry_path(const UserFolder& folder, const std::string& name) {
    return folder.path + kFolderSeparator + name;
}

// Opens the folder `relative` ("quorbel/backups/2026-12-15_10-54-31") below
// the user's base folder, making every missing folder on the way with mode
// 0700 (made as the user when acting for another).  Refuses
// (with a problem) a symbolic link on the way, a folder that belongs to
// someone else, a folder that others may write to, and a relative part with
// a step that is not a plain entry name.
UserFolder open_user_folder(const InvokingUser& user, UserBase base, const std::string& relative);

// Makes the new folder `name` inside `parent` with mode 0700, made as the
// user when acting for another, and opens it; refuses (EEXIST in the problem)
// a name that exists in any form, so two runs never share a folder.
UserFolder create_user_folder(const UserFolder& parent, const InvokingUser& user, const std::string& name);

// Removes the entry `name` of the folder: a file, or with is_folder an empty
// folder.  For taking back what a failed run made.
bool remove_user_entry(const UserFolder& folder, const std::string& name, bool is_folder);

// Creates the new file `name` inside the folder with mode 0600, owned by the
// user; fails (EEXIST) when the name exists in any form.  Opened for writing
// and reading, so it can be read back through the same handle.
FileHandle create_user_file(const UserFolder& folder, const InvokingUser& user, const std::string& name);

// Makes what was written to the file lasting (fsync), and the folder's entry
// for it too.
bool sync_user_file(const UserFolder& folder, FileHandle file);

// Starts writing `length` bytes of the file from `offset` to its disk and
// returns at once, so that a long file written in pieces is mostly on its
// disk by the time sync_user_file is called, and that one flush is short.
// A hint only: it makes nothing lasting and reports nothing (sync_user_file
// does both).  On Windows the system's cache writes out by itself.
void start_user_file_writeback(FileHandle file, uint64_t offset, uint64_t length);

// Opens the existing folder `name` inside `parent`, never through a symbolic
// link; refuses one that is not the user's or that others may write to.
UserFolder open_user_subfolder(const UserFolder& parent, const InvokingUser& user, const std::string& name);

// The names of the folder's entries, "." and ".." left out, in no order;
// empty when the folder cannot be read.
std::vector<std::string> list_user_folder(const UserFolder& folder);

// Gives the entry `from` of the folder the name `to`, never replacing:
// fails with EEXIST when `to` exists in any form.  The folder's new state is
// then flushed to its disk (best effort: true means the rename was made).
bool rename_user_entry(const UserFolder& folder, const std::string& from, const std::string& to);

// Takes the folder's own lock without waiting; it is held until the folder
// is closed.  False when another program holds it.  A program that works in
// a folder holds its lock, so that another run never removes it meanwhile.
bool try_lock_user_folder(const UserFolder& folder);

// Opens the folder at `path`, named by the user (a backup to restore), to
// read files inside it by name; as `user`, so that root working for another
// reads only what that user may.  `problem` says why it cannot be opened.
UserFolder open_folder_for_reading(const InvokingUser& user, const std::string& path);

// Opens the file `name` of such a folder for reading (a shared lock, as
// open_file takes): only a regular file, never through a symbolic link, that
// belongs to the folder's owner or to root (on Windows, where the folder is
// the user's own, any regular file).  kInvalidFileHandle otherwise, with
// errno saying why.
FileHandle open_folder_file(const UserFolder& folder, const std::string& name);

// The size in bytes of the file `name` in the folder (not followed through a
// link), -1 when there is none.
int64_t user_file_size(const UserFolder& folder, const std::string& name);

// The whole of the small file `name` in the folder (not through a link), at
// most `most` bytes; false when it cannot be read or is longer.
bool read_user_file(const UserFolder& folder, const std::string& name, size_t most, std::string& text);

void close_user_folder(UserFolder& folder);

}  // namespace platform
