// The one loop that moves a whole count of bytes through a descriptor: it
// retries after a signal and after a partial transfer, and stops at the end
// of the file or when the descriptor takes no more.  Disks and files share it.
#pragma once

#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>

namespace platform::detail {

enum class Direction { read, write };

// Returns the bytes moved: count, fewer at the end of the file or when the
// descriptor stopped taking bytes, or -1 when a call failed before any byte
// moved (errno tells why).  A failure after some bytes returns those bytes
// and leaves errno as that call set it: a file system that fills takes part
// of a write, then refuses the rest with ENOSPC, and that is the reason
// given (portable/transfer_reason.h).
inline int64_t transfer_all(int fd, Direction direction, void* buffer, size_t count) {
    auto* bytes = static_cast<unsigned char*>(buffer);
    size_t done = 0;
    while (done < count) {
        ssize_t moved = direction == Direction::read ? ::read(fd, bytes + done, count - done)
                                                     : ::write(fd, bytes + done, count - done);
        if (moved < 0 && errno == EINTR) continue;
        if (moved < 0 && done == 0) return -1;
        if (moved <= 0) break;
        done += static_cast<size_t>(moved);
    }
    return static_cast<int64_t>(done);
}

}  // namespace platform::detail
