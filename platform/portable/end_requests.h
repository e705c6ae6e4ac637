// Inside the platform layer: what an end request does at each point of the
// program's run (console.h, EndRequests), the same on every system.  Each
// system says how a request reaches the program and answers it by
// answer_end_request(), and how it hands requests back when disarmed.
#pragma once

#include <functional>
#include <memory>
#include <mutex>

#include "platform/console.h"

namespace platform {

struct EndRequests::State {
    enum class Mode { at_once, deferred, refused, disarmed };
    std::mutex mutex;
    Mode mode = Mode::at_once;
    bool noted = false;
    std::function<void()> on_request;
    std::function<void()> on_refused;
    // What the system keeps to deliver the requests (each system's own).
    struct Delivery;
    std::unique_ptr<Delivery> delivery;
};

// Whether the program goes on after the request (noted or refused).
bool answer_end_request(EndRequests::State& state);

// Gives the requests back to the system as they were before the object took
// them; runs once, at the first disarm(), with the state's mutex held.
void hand_back_end_requests(EndRequests::State& state);

}  // namespace platform
