#include "platform/portable/lock_wait.h"

#include <cerrno>
#include <chrono>
#include <thread>

namespace platform {

namespace {
constexpr std::chrono::seconds kLongestWait{10};
constexpr std::chrono::milliseconds kRetryPause{50};
}  // namespace

bool wait_for_lock(const std::function<LockAttempt()>& attempt) {
    const auto give_up_at = std::chrono::steady_clock::now() + kLongestWait;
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
        std::this_thread::sleep_for(kRetryPause);
    }
}

}  // namespace platform
