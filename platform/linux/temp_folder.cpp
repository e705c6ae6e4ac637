/*
 * Finds the folder for temporary files, judges whether other users could swap what lies on a path,
 * and makes private folders and files under unused names. The trust check resolves links first and
 * hands back the resolved path, so callers should go on with that path, not the one they passed
 * in. Failures come back as a problem text, an empty optional or false.
 */
#include "platform/temp_folder.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "platform/portable/unique_names.h"

namespace platform {

std::string system_temp_directory() {
    const char* value = ::getenv("TMPDIR");
    // A relative TMPDIR would depend on the working directory, so it is ignored.
    if (value && value[0] == '/') {
        struct stat st {};
        if (::stat(value, &st) == 0 && S_ISDIR(st.st_mode)) {
            // "/var/tmp//" becomes "/var/tmp", while "/" alone stays.
            std::string folder = value;
            while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
            return folder;
        }
    }
    return "/tmp";
}

namespace {

// One folder on the path: who may change its entries.
std::string folder_problem(const std::string& folder) {
    struct stat st {};
    if (::lstat(folder.c_str(), &st) != 0) return "cannot examine the folder " + folder + ": " + std::strerror(errno);
    if (!S_ISDIR(st.st_mode)) return folder + " is not a folder";
    if (st.st_uid != 0 && st.st_uid != ::geteuid())
        return "the folder " + folder + " belongs to user " + std::to_string(st.st_uid);
    // The sticky bit stops users from renaming or deleting others' entries: mode 1777 passes, 0777
    // is refused.
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0 && (st.st_mode & S_ISVTX) == 0)
        return "the folder " + folder + " can be written by other users and has no sticky bit";
    return {};
}

}  // namespace

FolderTrust check_folder_trust(const std::string& path) {
    char* resolved = ::realpath(path.c_str(), nullptr);
    if (!resolved) return {{}, "cannot find the folder " + path + ": " + std::strerror(errno)};
    const std::string folder = resolved;
    std::free(resolved);
    // From the root down, every folder on the way.
    if (std::string problem = folder_problem("/"); !problem.empty()) return {{}, problem};
    // For "/var/tmp/x" this checks "/var", "/var/tmp", then the whole path, where npos ends the
    // loop.
    for (size_t end = folder.find('/', 1);; end = folder.find('/', end + 1)) {
        if (std::string problem = folder_problem(folder.substr(0, end)); !problem.empty()) return {{}, problem};
        if (end == std::string::npos) break;
    }
    return {folder, {}};
}

std::optional<FolderIdentity> folder_identity(const std::string& path) {
    struct stat st {};
    // lstat does not follow a link in the last step, so a symbolic link has no identity here.
    if (::lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return std::nullopt;
    return FolderIdentity{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)};
}

std::optional<std::string> make_private_folder(const std::string& parent, const std::string& prefix) {
    std::string pattern = parent + "/" + prefix + "XXXXXX";
    // mkdtemp writes the chosen name over the X's, so it needs a writable, null-terminated buffer.
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    // mkdtemp makes the folder with mode 0700 and a name nobody else holds.
    if (!::mkdtemp(name.data())) return std::nullopt;
    return std::string(name.data());
}

std::optional<std::string> create_unique_file(const std::string& folder, const std::string& prefix,
                                              const std::string& suffix) {
    return make_with_unique_name(folder, '/', prefix, suffix, [](const std::string& path) {
        // O_EXCL fails with EEXIST when the name is taken, even by a dangling link, so no existing
        // file is opened.
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0) return errno;
        ::close(fd);
        return 0;
    });
}

// rmdir takes only an empty folder; its contents must be removed first.
bool remove_folder(const std::string& path) { return ::rmdir(path.c_str()) == 0; }

bool folder_allows_programs(const std::string& path) {
    struct statvfs info {};
    if (::statvfs(path.c_str(), &info) != 0) return true;  // let the start itself tell
    return (info.f_flag & ST_NOEXEC) == 0;
}

}  // namespace platform
