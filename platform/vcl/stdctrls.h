// Labels and push buttons.
#pragma once

#include "platform/vcl/controls.h"

namespace vcl {

// A line of text that sizes itself to its text (width and height follow the
// caption and the font; the left and top edges stay).  With WordWrap the
// width stays as set and the text breaks into lines at blanks; the height
// follows the lines.
class TLabel : public TControl {
public:
    explicit TLabel(TForm* owner);
    void SetCaption(const AnsiString& caption);
    const AnsiString& Caption() const { return caption_; }
    void SetWordWrap(bool wrap);
    bool WordWrap() const { return word_wrap_; }

private:
    void TextChanged() override;
    AnsiString caption_;
    bool word_wrap_ = false;
};

// A push button.  An ampersand in the caption marks the next letter as the
// keyboard mnemonic (Alt and that letter click the button); "&&" shows one
// ampersand.
class TButton : public TControl {
public:
    explicit TButton(TForm* owner);
    void SetCaption(const AnsiString& caption);
    const AnsiString& Caption() const { return caption_; }

    // Place in the form's tab order, 0 first.
    void SetTabOrder(int order);
    int TabOrder() const { return tab_order_; }

    TNotifyEvent OnClick;

private:
    void TextChanged() override;
    AnsiString caption_;
    int tab_order_ = 0;
};

}  // namespace vcl
