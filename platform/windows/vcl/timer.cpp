// Timers over the system's window timers, firing from the message loop.
#include <map>

#include "platform/windows/vcl/native.h"

namespace vcl {
namespace {

// Held inside a function so the map exists at first use. It lists only timers whose SetTimer
// succeeded, and Apply and the destructor erase their entry before the pointer can dangle.
std::map<UINT_PTR, TTimer*>& running_timers() {
    static std::map<UINT_PTR, TTimer*> timers;
    return timers;
}

UINT_PTR next_id = 1;

}  // namespace

// KillTimer leaves ticks already posted in the queue; such a late tick finds no entry here and is
// dropped.
void FireTimer(UINT_PTR id) {
    auto it = running_timers().find(id);
    if (it != running_timers().end()) Application->Dispatch(it->second->OnTimer, it->second);
}

TTimer::TTimer(TForm* owner) : TComponent(owner), native_(std::make_unique<NativeTimer>()) {
    native_->id = next_id++;
    Apply();
}

TTimer::~TTimer() {
    if (native_->running) ::KillTimer(Owner()->Native().window, native_->id);
    running_timers().erase(native_->id);
}

// Stops first, then starts afresh, so a changed interval or a repeated call leaves one timer.
void TTimer::Apply() {
    HWND window = Owner()->Native().window;
    if (native_->running) ::KillTimer(window, native_->id);
    native_->running = false;
    running_timers().erase(native_->id);
    if (enabled_ && interval_ > 0) {
        native_->running = ::SetTimer(window, native_->id, static_cast<UINT>(interval_), nullptr) != 0;
        if (native_->running) running_timers()[native_->id] = this;
    }
}

}  // namespace vcl
