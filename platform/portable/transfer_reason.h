// Inside the platform layer: the reason a transfer that moved fewer bytes
// than asked leaves in errno (last_error()), the same for disks and files
// and for every way of opening them (the system's own, the test hooks).
#pragma once

#include <cerrno>
#include <cstddef>
#include <cstdint>

namespace platform::detail {

// Runs one transfer of `count` bytes.  One that moved them all leaves errno
// as it was before, so that the reason of an earlier failure is still there
// to be told.  One that stopped short leaves the reason the system gave for
// the call that failed, also after some bytes had moved (a file system that
// filled: a short write, then ENOSPC), and EIO where the system gave none
// (the end of a file; a transfer the test hooks shortened).
template <typename Transfer>
int64_t transfer_with_reason(size_t count, Transfer&& transfer) {
    const int before = errno;
    errno = 0;
    const int64_t moved = transfer();
    if (moved == static_cast<int64_t>(count))
        errno = before;
    else if (errno == 0)
        errno = EIO;
    return moved;
}

}  // namespace platform::detail
