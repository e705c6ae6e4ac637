// The progress bar.
#pragma once

#include "platform/vcl/controls.h"

namespace vcl {

// A bar filled to Position between Min and Max (0 and 100 unless set).
// Assistive technology reads its value.
class TProgressBar : public TControl {
public:
    explicit TProgressBar(TForm* owner);
    void SetMin(int min);
    void SetMax(int max);
    int Min() const { return min_; }
    int Max() const { return max_; }
    // Kept between Min and Max.
    void SetPosition(int position);
    int Position() const { return position_; }

private:
    void Apply();
    int min_ = 0, max_ = 100, position_ = 0;
};

}  // namespace vcl
