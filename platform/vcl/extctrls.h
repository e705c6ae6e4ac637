// Pictures and timers.
#pragma once

#include <cstddef>
#include <memory>

#include "platform/vcl/controls.h"

namespace vcl {

// A picture drawn at the top-left corner of the control, unscaled.  Drawn
// transparent, the pixels of the bitmap's bottom-left pixel's colour let the
// form show through.
class TImage : public TControl {
public:
    explicit TImage(TForm* owner);
    // Takes a bitmap file's bytes (BMP, 24 bits per pixel).  False when they
    // are not a bitmap.
    bool LoadBitmap(const unsigned char* bytes, size_t size);
    int PictureWidth() const { return picture_width_; }
    int PictureHeight() const { return picture_height_; }
    void SetTransparent(bool transparent);
    bool Transparent() const { return transparent_; }

private:
    void Redraw();
    bool transparent_ = false;
    int picture_width_ = 0, picture_height_ = 0;
};

struct NativeTimer;

// Calls OnTimer every Interval milliseconds while enabled, from the message
// loop (or from ProcessMessages), on the window thread.  Enabled when made, as
// in a design; a design turns it off where it wants it off.
class TTimer : public TComponent {
public:
    explicit TTimer(TForm* owner);
    ~TTimer() override;
    void SetInterval(int milliseconds);  // restarts the count when enabled
    int Interval() const { return interval_; }
    void SetEnabled(bool enabled);       // enabling starts a fresh interval
    bool Enabled() const { return enabled_; }

    TNotifyEvent OnTimer;

private:
    void Apply();
    std::unique_ptr<NativeTimer> native_;
    int interval_ = 1000;
    bool enabled_ = true;
};

}  // namespace vcl
