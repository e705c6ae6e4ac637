// The few file calls the test support makes directly, the same on Linux and
// on Windows (where files must be opened in binary mode and there is no
// pread or pwrite).
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#ifdef _WIN32
#include <io.h>
#endif

namespace testsupport {

inline int open_file_descriptor(const char* path, int flags, int permissions = 0644) {
#ifdef _WIN32
    return ::_open(path, flags | O_BINARY, permissions);
#else
    return ::open(path, flags | O_CLOEXEC, permissions);
#endif
}

inline long long read_at(int fd, void* data, size_t length, uint64_t offset) {
#ifdef _WIN32
    if (::_lseeki64(fd, static_cast<long long>(offset), SEEK_SET) < 0) return -1;
    return ::_read(fd, data, static_cast<unsigned>(length > (1u << 30) ? (1u << 30) : length));
#else
    return ::pread(fd, data, length, static_cast<off_t>(offset));
#endif
}

inline long long write_at(int fd, const void* data, size_t length, uint64_t offset) {
#ifdef _WIN32
    if (::_lseeki64(fd, static_cast<long long>(offset), SEEK_SET) < 0) return -1;
    return ::_write(fd, data, static_cast<unsigned>(length > (1u << 30) ? (1u << 30) : length));
#else
    return ::pwrite(fd, data, length, static_cast<off_t>(offset));
#endif
}

inline int resize_file(int fd, uint64_t size) {
#ifdef _WIN32
    return ::_chsize_s(fd, static_cast<long long>(size)) == 0 ? 0 : -1;
#else
    return ::ftruncate(fd, static_cast<off_t>(size));
#endif
}

}  // namespace testsupport
