#include "platform/user_folders.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "platform/file_transfers.h"
#include "platform/user_identity.h"

namespace platform {
namespace {

// Root's file work in a user's folders is done with that user's file-system
// identity (user_identity.h): what it makes is the user's from the start, and
// a name the user swaps in between two calls leads only where the user could
// go anyway.  True when the identity is in force; otherwise the work must be
// refused.
bool taken(const ActingAsUser& identity) {
    if (identity.ok()) return true;
    errno = EPERM;
    return false;
}

// A user id from the environment, only when it is a plain decimal number.
bool id_from_environment(const char* variable, uint32_t* id) {
    const char* text = ::getenv(variable);
    if (!text || !*text) return false;
    const char* end = text + std::strlen(text);
    auto [stop, error] = std::from_chars(text, end, *id);
    return error == std::errc{} && stop == end;
}

std::string absolute_setting(const char* variable) {
    const char* text = ::getenv(variable);
    return text && text[0] == '/' ? std::string(text) : std::string();
}

bool fill_from_user_database(uint32_t uid, InvokingUser* user) {
    long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(size > 0 ? static_cast<size_t>(size) : 16384);
    struct passwd entry {};
    struct passwd* found = nullptr;
    if (::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) != 0 || !found) return false;
    user->uid = uid;
    user->gid = found->pw_gid;
    user->name = found->pw_name;
    user->home = found->pw_dir ? found->pw_dir : "";
    return true;
}

std::vector<std::string> split_steps(const std::string& relative) {
    std::vector<std::string> steps;
    size_t start = 0;
    while (start <= relative.size()) {
        size_t end = relative.find('/', start);
        if (end == std::string::npos) end = relative.size();
        if (end > start) steps.push_back(relative.substr(start, end - start));
        start = end + 1;
    }
    return steps;
}

// Whether a folder the program is about to use is the user's and closed to
// everybody else.
std::string folder_problem(int fd, const std::string& path, const InvokingUser& user) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return "cannot examine the folder " + path + ": " + std::strerror(errno);
    if (st.st_uid != user.uid && st.st_uid != 0)
        return "the folder " + path + " belongs to user " + std::to_string(st.st_uid) + ", not to " + user.name;
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0)
        return "the folder " + path + " can be written by other users";
    return {};
}

// Opens one folder below `parent_fd`, making it when it is missing.
int open_or_make_step(int parent_fd, const std::string& step, bool* made) {
    *made = false;
    int fd = ::openat(parent_fd, step.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd >= 0 || errno != ENOENT) return fd;
    if (::mkdirat(parent_fd, step.c_str(), 0700) != 0 && errno != EEXIST) return -1;
    fd = ::openat(parent_fd, step.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return -1;
    *made = true;
    // The mask of the process may have taken bits away; the mode is exact.
    if (::fchmod(fd, 0700) != 0) {
        int saved = errno;
        ::close(fd);
        errno = saved;
        return -1;
    }
    return fd;
}

// Makes the missing folders of an absolute path, each with mode 0700, as the
// base-directory convention asks of a data or state home that does not exist
// yet.  Folders that exist are left as they are.
bool make_missing_folders(const std::string& path) {
    std::string made;
    for (const std::string& step : split_steps(path)) {
        made += "/" + step;
        if (::mkdir(made.c_str(), 0700) == 0) {
            // The process's mask may have taken bits away; the mode is exact.
            if (::chmod(made.c_str(), 0700) != 0) return false;
        } else if (errno != EEXIST) {
            return false;
        }
    }
    return true;
}

UserFolder opened(int fd, std::string path, const InvokingUser& user) {
    UserFolder folder;
    folder.fd = fd;
    folder.path = std::move(path);
    folder.user = user;
    return folder;
}

UserFolder failed(std::string problem, int fd = -1) {
    const int error = errno;
    if (fd >= 0) ::close(fd);
    UserFolder folder;
    folder.problem = std::move(problem);
    folder.error = error;
    return folder;
}

}  // namespace

InvokingUser invoking_user() {
    InvokingUser user;
    if (::geteuid() == 0) {
        uint32_t uid = 0;
        // pkexec names the user who asked; sudo does so too.
        if ((id_from_environment("PKEXEC_UID", &uid) || id_from_environment("SUDO_UID", &uid)) && uid != 0 &&
            fill_from_user_database(uid, &user)) {
            user.acting_for_other = true;
            return user;
        }
    }
    if (!fill_from_user_database(::geteuid(), &user)) {
        user.uid = ::geteuid();
        user.gid = ::getegid();
        user.name = std::to_string(user.uid);
    }
    if (std::string home = absolute_setting("HOME"); !home.empty()) user.home = home;
    user.data_home_setting = absolute_setting("XDG_DATA_HOME");
    user.state_home_setting = absolute_setting("XDG_STATE_HOME");
    return user;
}

std::string user_base_path(const InvokingUser& user, UserBase base) {
    const std::string& setting = base == UserBase::data ? user.data_home_setting : user.state_home_setting;
    if (!setting.empty()) return setting;
    return user.home + (base == UserBase::data ? "/.local/share" : "/.local/state");
}

UserFolder open_user_folder(const InvokingUser& user, UserBase base, const std::string& relative) {
    const std::string base_path = user_base_path(user, base);
    // The home (or the setting's folder) is taken as the system has it; from
    // there on, every step is checked.
    const bool below_home = base_path.rfind(user.home + "/", 0) == 0 && !user.home.empty();
    const std::string anchor = below_home ? user.home : base_path;
    std::vector<std::string> steps = split_steps(below_home ? base_path.substr(user.home.size() + 1) : "");
    const std::optional<std::vector<std::string>> relative_steps = relative_folder_steps(relative);
    if (!relative_steps) return failed("the folder name " + relative + " holds a step that is not a plain name");
    steps.insert(steps.end(), relative_steps->begin(), relative_steps->end());
    if (user.home.empty() && below_home) return failed("the user " + user.name + " has no home folder");
    if (anchor.empty() || anchor[0] != '/') return failed("the user " + user.name + " has no home folder");

    int fd = ::open(anchor.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    // The user's own setting names a folder still to be made.  (Acting for
    // another user, the settings are not used: they would be root's.)
    const bool own_setting = !below_home && !user.acting_for_other && anchor == base_path;
    if (fd < 0 && errno == ENOENT && own_setting && make_missing_folders(anchor))
        fd = ::open(anchor.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return failed("cannot open the folder " + anchor + ": " + std::strerror(errno));
    std::string path = anchor;
    if (std::string problem = folder_problem(fd, path, user); !problem.empty()) return failed(problem, fd);
    // The anchor comes from the user database (or is the user's own): from it
    // on, every step is the user's to change, and is taken as the user.
    ActingAsUser identity(user);
    if (!taken(identity)) return failed("cannot act as " + user.name + ": " + std::strerror(errno), fd);
    for (const std::string& step : steps) {
        bool made = false;
        int next = open_or_make_step(fd, step, &made);
        const std::string next_path = path + "/" + step;
        if (next < 0 && errno == EACCES) {
            // Closed to the user: a folder of someone else's is named as such.
            struct stat st {};
            if (::fstatat(fd, step.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && st.st_uid != user.uid && st.st_uid != 0)
                return failed("the folder " + next_path + " belongs to user " + std::to_string(st.st_uid) + ", not to " +
                                  user.name,
                              fd);
            errno = EACCES;
        }
        if (next < 0) {
            std::string reason = errno == ELOOP || errno == ENOTDIR
                                     ? next_path + " is not a folder (a symbolic link or a file is there)"
                                     : "cannot make the folder " + next_path + ": " + std::strerror(errno);
            return failed(reason, fd);
        }
        ::close(fd);
        fd = next;
        path = next_path;
        if (!made) {
            if (std::string problem = folder_problem(fd, path, user); !problem.empty()) return failed(problem, fd);
        }
    }
    return opened(fd, path, user);
}

UserFolder create_user_folder(const UserFolder& parent, const InvokingUser& user, const std::string& name) {
    if (!parent || !is_plain_entry_name(name)) return failed("the folder name " + name + " is not a plain name");
    const std::string path = parent.path + "/" + name;
    ActingAsUser identity(user);
    if (!taken(identity) || ::mkdirat(parent.fd, name.c_str(), 0700) != 0)
        return failed("cannot make the folder " + path + ": " + std::strerror(errno));
    bool made = false;
    const int fd = open_or_make_step(parent.fd, name, &made);
    if (fd < 0) return failed("cannot open the folder " + path + ": " + std::strerror(errno));
    // Made just now, by the user: only the mode is still to be set.
    if (::fchmod(fd, 0700) != 0)
        return failed("cannot make the folder " + path + " private: " + std::strerror(errno), fd);
    return opened(fd, path, user);
}

bool remove_user_entry(const UserFolder& folder, const std::string& name, bool is_folder) {
    if (!folder || !is_plain_entry_name(name)) return false;
    ActingAsUser identity(folder.user);
    return taken(identity) && ::unlinkat(folder.fd, name.c_str(), is_folder ? AT_REMOVEDIR : 0) == 0;
}

FileHandle create_user_file(const UserFolder& folder, const InvokingUser& user, const std::string& name) {
    if (!folder || !is_plain_entry_name(name)) {
        errno = EINVAL;
        return kInvalidFileHandle;
    }
    ActingAsUser identity(user);
    if (!taken(identity)) return kInvalidFileHandle;
    int fd = ::openat(folder.fd, name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return kInvalidFileHandle;
    if (::fchmod(fd, 0600) != 0 || ::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        int saved = errno;
        ::close(fd);
        ::unlinkat(folder.fd, name.c_str(), 0);
        errno = saved;
        return kInvalidFileHandle;
    }
    return fd;
}

bool sync_user_file(const UserFolder& folder, FileHandle file) {
    return ::fsync(file) == 0 && (!folder || ::fsync(folder.fd) == 0);
}

void start_user_file_writeback(FileHandle file, uint64_t offset, uint64_t length) {
    ::sync_file_range(file, static_cast<off_t>(offset), static_cast<off_t>(length), SYNC_FILE_RANGE_WRITE);
}

UserFolder open_user_subfolder(const UserFolder& parent, const InvokingUser& user, const std::string& name) {
    if (!parent || !is_plain_entry_name(name)) {
        errno = EINVAL;
        return failed("the folder name " + name + " is not a plain name");
    }
    const std::string path = parent.path + "/" + name;
    ActingAsUser identity(user);
    const int fd = taken(identity) ? ::openat(parent.fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)
                                   : -1;
    if (fd < 0) return failed("cannot open the folder " + path + ": " + std::strerror(errno));
    if (std::string problem = folder_problem(fd, path, user); !problem.empty()) return failed(problem, fd);
    return opened(fd, path, user);
}

std::vector<std::string> list_user_folder(const UserFolder& folder) {
    std::vector<std::string> names;
    if (!folder) return names;
    // The listing consumes its descriptor: it gets a copy of the folder's.
    ActingAsUser identity(folder.user);
    const int copy = taken(identity) ? ::openat(folder.fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC) : -1;
    if (copy < 0) return names;
    DIR* listing = ::fdopendir(copy);
    if (!listing) {
        ::close(copy);
        return names;
    }
    while (const struct dirent* entry = ::readdir(listing)) {
        const std::string name = entry->d_name;
        if (name != "." && name != "..") names.push_back(name);
    }
    ::closedir(listing);
    return names;
}

bool rename_user_entry(const UserFolder& folder, const std::string& from, const std::string& to) {
    if (!folder || !is_plain_entry_name(from) || !is_plain_entry_name(to)) {
        errno = EINVAL;
        return false;
    }
    ActingAsUser identity(folder.user);
    if (!taken(identity)) return false;
    if (::renameat2(folder.fd, from.c_str(), folder.fd, to.c_str(), RENAME_NOREPLACE) != 0) {
        if (errno != EINVAL && errno != ENOSYS) return false;
        // A file system without the no-replace rename: the name is checked
        // first (a plain rename would put a folder over an empty one).
        struct stat st {};
        if (::fstatat(folder.fd, to.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
            errno = EEXIST;
            return false;
        }
        if (::renameat(folder.fd, from.c_str(), folder.fd, to.c_str()) != 0) return false;
    }
    // The rename has happened, whatever the flush says: a caller must not
    // take it for one that failed and act on the old name.
    ::fsync(folder.fd);
    return true;
}

bool try_lock_user_folder(const UserFolder& folder) {
    return folder && ::flock(folder.fd, LOCK_EX | LOCK_NB) == 0;
}

int64_t user_file_size(const UserFolder& folder, const std::string& name) {
    struct stat st {};
    ActingAsUser identity(folder.user);
    if (!folder || !is_plain_entry_name(name) || !taken(identity) || ::fstatat(folder.fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 ||
        !S_ISREG(st.st_mode))
        return -1;
    return static_cast<int64_t>(st.st_size);
}

bool read_user_file(const UserFolder& folder, const std::string& name, size_t most, std::string& text) {
    if (!folder || !is_plain_entry_name(name)) return false;
    ActingAsUser identity(folder.user);
    const int fd = taken(identity) ? ::openat(folder.fd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC)
                                   : -1;
    if (fd < 0) return false;
    struct stat st {};
    bool whole = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
    std::string bytes(most + 1, '\0');
    size_t got = 0;
    while (whole && got < bytes.size()) {
        const ssize_t moved = ::read(fd, bytes.data() + got, bytes.size() - got);
        if (moved < 0 && errno == EINTR) continue;
        if (moved < 0) whole = false;
        if (moved <= 0) break;
        got += static_cast<size_t>(moved);
    }
    ::close(fd);
    if (!whole || got > most) return false;
    bytes.resize(got);
    text = std::move(bytes);
    return true;
}

void close_user_folder(UserFolder& folder) {
    if (folder.fd >= 0) ::close(folder.fd);
    folder.fd = -1;
}

UserFolder open_folder_for_reading(const InvokingUser& user, const std::string& path) {
    ActingAsUser identity(user);
    const int fd = taken(identity) ? ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC) : -1;
    if (fd < 0) return failed("cannot open the folder " + path + ": " + std::strerror(errno));
    return opened(fd, path, user);
}

FileHandle open_folder_file(const UserFolder& folder, const std::string& name) {
    struct stat owner {};
    if (!folder || !is_plain_entry_name(name) || ::fstat(folder.fd, &owner) != 0) {
        errno = EINVAL;
        return kInvalidFileHandle;
    }
    ActingAsUser identity(folder.user);
    if (!taken(identity)) return kInvalidFileHandle;
    const FileHandle file = file_transfers().open_inside(folder.fd, folder.path, name);
    struct stat st {};
    if (file != kInvalidFileHandle && (::fstat(file, &st) != 0 || (st.st_uid != owner.st_uid && st.st_uid != 0))) {
        close_file(file);
        errno = EPERM;
        return kInvalidFileHandle;
    }
    return file;
}

}  // namespace platform
