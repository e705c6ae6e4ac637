// Inside the Linux platform: the one-byte record locks our own programs set
// on a disk far past any disk's end, where no transfer meets them: the mark
// each transfer sets (raw_disk.cpp) and the lock of a claim (disk_claim.cpp).
// The two sit on bytes of their own, so that neither meets the other.
#pragma once

#include <fcntl.h>

namespace platform::far_locks {

constexpr off_t kOwnMarkByte = static_cast<off_t>(0x7FFF000000000000LL);
constexpr off_t kClaimByte = static_cast<off_t>(0x7FFE000000000000LL);
static_assert(kOwnMarkByte != kClaimByte);

// A lock of the given type (F_RDLCK, F_WRLCK, F_UNLCK) on the one byte.
inline struct flock one_byte_lock(off_t byte, short type) {
    struct flock lock {};
    lock.l_type = type;
    lock.l_whence = SEEK_SET;
    lock.l_start = byte;
    lock.l_len = 1;
    return lock;
}

}  // namespace platform::far_locks
