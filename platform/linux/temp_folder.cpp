#include "platform/temp_folder.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <random>
#include <vector>

namespace platform {

std::string system_temp_directory() {
    const char* value = ::getenv("TMPDIR");
    if (value && value[0] == '/') {
        struct stat st {};
        if (::stat(value, &st) == 0 && S_ISDIR(st.st_mode)) {
            std::string folder = value;
            while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
            return folder;
        }
    }
    return "/tmp";
}

std::optional<std::string> make_private_folder(const std::string& parent, const std::string& prefix) {
    std::string pattern = parent + "/" + prefix + "XXXXXX";
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    // mkdtemp makes the folder with mode 0700 and a name nobody else holds.
    if (!::mkdtemp(name.data())) return std::nullopt;
    return std::string(name.data());
}

std::optional<std::string> create_unique_file(const std::string& folder, const std::string& prefix,
                                              const std::string& suffix) {
    static std::mt19937 generator{std::random_device{}()};
    std::uniform_int_distribution<unsigned> digits(1, 0xFFFF);
    for (int attempt = 0; attempt < 100; ++attempt) {
        char hex[8];
        std::snprintf(hex, sizeof hex, "%X", digits(generator));
        std::string path = folder + "/" + prefix + hex + suffix;
        int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd >= 0) {
            ::close(fd);
            return path;
        }
        if (errno != EEXIST) return std::nullopt;
    }
    errno = EEXIST;
    return std::nullopt;
}

bool remove_folder(const std::string& path) { return ::rmdir(path.c_str()) == 0; }

bool folder_allows_programs(const std::string& path) {
    struct statvfs info {};
    if (::statvfs(path.c_str(), &info) != 0) return true;  // let the start itself tell
    return (info.f_flag & ST_NOEXEC) == 0;
}

}  // namespace platform
