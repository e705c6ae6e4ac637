#include "platform/portable/lock_wait.h"

#include <cerrno>
#include <chrono>
#include <thread>

namespace platform {

namespace {
constexpr std::chrono::seconds kLongestWait{10};
// The device manager's probe after a write is over in some tens of
// milliseconds, and the caller waits for nothing else: it is tried again
// soon, so that the wait ends close to the probe's end.  A holder still
// there after the first quarter second is tried less often.
constexpr std::chrono::milliseconds kFirstPause{5};
constexpr std::chrono::milliseconds kFirstPauses{250};
constexpr std::chrono::milliseconds kRetryPause{50};
}  // namespace

bool wait_for_lock(const std::function<LockAttempt()>& attempt) {
    const auto started = std::chrono::steady_clock::now();
    const auto give_up_at = started + kLongestWait;
    for (;;) {
        switch (attempt()) {
            case LockAttempt::taken: return true;
            case LockAttempt::refused: return false;
            case LockAttempt::wait: break;
        }
        if (std::chrono::steady_clock::now() >= give_up_at) {
            errno = EBUSY;
            return false;
        }
        std::this_thread::sleep_for(std::chrono::steady_clock::now() - started < kFirstPauses ? kFirstPause
                                                                                             : kRetryPause);
    }
}

}  // namespace platform
