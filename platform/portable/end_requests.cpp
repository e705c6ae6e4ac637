/*
 * Answers requests to end the program according to a mode that is read and changed under the
 * state's mutex. The callbacks run with that mutex held, so they must not call back into the same
 * EndRequests.
 */
#include "platform/portable/end_requests.h"

namespace platform {

bool answer_end_request(EndRequests::State& state) {
    using Mode = EndRequests::State::Mode;
    std::lock_guard<std::mutex> lock(state.mutex);
    switch (state.mode) {
        case Mode::at_once: state.on_request(); return false;
        case Mode::deferred: state.noted = true; return true;
        case Mode::refused:
            if (state.on_refused) state.on_refused();
            return true;
        case Mode::disarmed: return false;
    }
    return false;
}

void EndRequests::defer() {
    std::lock_guard<std::mutex> lock(state_->mutex);
    // Only the first mode can become deferred, so a late call undoes neither a refusal nor a
    // disarm.
    if (state_->mode == State::Mode::at_once) state_->mode = State::Mode::deferred;
}

bool EndRequests::requested() const {
    std::lock_guard<std::mutex> lock(state_->mutex);
    return state_->noted;
}

bool EndRequests::refuse_from_here(std::function<void()> on_refused) {
    std::lock_guard<std::mutex> lock(state_->mutex);
    // A request noted earlier wins: the mode stays as it is, and false tells the caller.
    if (state_->noted) return false;
    if (state_->mode == State::Mode::disarmed) return true;
    state_->mode = State::Mode::refused;
    state_->on_refused = std::move(on_refused);
    return true;
}

void EndRequests::disarm() {
    std::lock_guard<std::mutex> lock(state_->mutex);
    if (state_->mode == State::Mode::disarmed) return;
    state_->mode = State::Mode::disarmed;
    hand_back_end_requests(*state_);
}

}  // namespace platform
