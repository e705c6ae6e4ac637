// Timers over the toolkit's timer, firing from the message loop.
#include "platform/linux/vcl/native.h"

namespace vcl {

TTimer::TTimer(TForm* owner) : TComponent(owner), native_(std::make_unique<NativeTimer>()) {
    QObject::connect(&native_->timer, &QTimer::timeout, [this] { Application->Dispatch(OnTimer, this); });
    Apply();
}

TTimer::~TTimer() = default;

void TTimer::Apply() {
    native_->timer.stop();
    if (enabled_ && interval_ > 0) native_->timer.start(interval_);
}

}  // namespace vcl
