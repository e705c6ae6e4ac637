// Inside the platform layer: how long a lock of a disk waits for a holder
// that lets go by itself (the device manager probing the disk after another
// program's write holds it for milliseconds, rarely a quarter of a second),
// the same on every system.  Each system says what one attempt is.
#pragma once

#include <functional>

namespace platform {

enum class LockAttempt {
    taken,    // the lock is ours
    wait,     // a holder that may let go soon: try again
    refused,  // no use waiting; errno says why
};

// Makes the attempt, then again while it answers `wait` (every 5
// milliseconds for the first quarter second, every 50 after it), for ten
// seconds at most: a holder still there then is taken to stay.  True once it answers `taken`; false when it answers `refused` (errno
// as the attempt left it) or the time ran out (errno EBUSY).
bool wait_for_lock(const std::function<LockAttempt()>& attempt);

}  // namespace platform
