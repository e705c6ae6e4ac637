// The window framework's behaviour that no toolkit decides: owning forms and
// components, dispatching events, keeping values before they reach the
// toolkit.  Linked by both implementations (linux/vcl over Qt, windows/vcl
// over Win32).
#include "platform/vcl/comctrls.h"
#include "platform/vcl/extctrls.h"
#include "platform/vcl/forms.h"
#include "platform/vcl/stdctrls.h"

namespace vcl {

// The form is in the list, and is the main form if there was none, before its OnCreate runs. An
// exception from that handler ends in Dispatch, so the form stays adopted.
void TApplication::Adopt(std::unique_ptr<TForm> form, std::function<void()> forget_reference) {
    TForm* made = form.get();
    forms_.push_back({std::move(form), std::move(forget_reference)});
    if (!main_form_) main_form_ = made;
    Dispatch(made->OnCreate, made);
}

// Whatever a handler throws is caught here and shown, so it does not unwind into the caller. Types
// other than Exception are wrapped in one first, since that is what ShowException is given.
void TApplication::Dispatch(const TNotifyEvent& handler, TObject* sender) {
    if (!handler) return;
    try {
        handler(sender);
    } catch (const Exception& exception) {
        ShowException(&exception);
    } catch (const std::exception& error) {
        Exception exception(error.what());
        ShowException(&exception);
    } catch (...) {
        Exception exception("");
        ShowException(&exception);
    }
}

std::string TApplication::Title() const {
    std::string name = ExeName();
    // Without a separator find_last_of gives npos, and npos + 1 wraps to 0, so the whole name is
    // kept.
    name = name.substr(name.find_last_of("/\\") + 1);
    const size_t dot = name.rfind('.');
    // Only the last extension goes: "a.b.exe" gives "a.b". A name whose only dot comes first, such
    // as ".tool", stays whole.
    return dot == std::string::npos || dot == 0 ? name : name.substr(0, dot);
}

void TApplication::DestroyForms() {
    while (!forms_.empty()) {
        // Forms go in reverse order of adoption. Each leaves the list before it is destroyed, so
        // code run by its destruction no longer finds it there. forget_reference runs while the
        // form still exists, and must not be empty, as calling an empty std::function throws.
        OwnedForm owned = std::move(forms_.back());
        forms_.pop_back();
        owned.forget_reference();
        owned.form.reset();
    }
    // With this cleared, the next form adopted becomes the main form.
    main_form_ = nullptr;
    terminated_ = false;
}

void TForm::AddComponent(TComponent* component) { components_.emplace_back(component); }

// ApplyBounds takes no arguments, so the new value has to be stored before the call; the other
// setters keep the same order.
void TForm::SetLeft(int left) {
    left_ = left;
    ApplyBounds();
}

void TForm::SetTop(int top) {
    top_ = top;
    ApplyBounds();
}

void TForm::SetClientWidth(int width) {
    client_width_ = width;
    ApplyBounds();
}

void TForm::SetClientHeight(int height) {
    client_height_ = height;
    ApplyBounds();
}

void TForm::SetBorderStyle(TFormBorderStyle style) {
    border_style_ = style;
    ApplyWindowFlags();
    ApplyBounds();
}

void TTimer::SetInterval(int milliseconds) {
    interval_ = milliseconds;
    Apply();
}

void TTimer::SetEnabled(bool enabled) {
    if (enabled == enabled_) return;  // enabling a running timer changes nothing
    enabled_ = enabled;
    Apply();
}

// The owner must not be null. It receives the pointer while only the base part is built, so
// AddComponent must not rely on the derived class.
TComponent::TComponent(TForm* owner) : owner_(owner) { owner->AddComponent(this); }

void TControl::SetBounds(int left, int top, int width, int height) {
    left_ = left;
    top_ = top;
    width_ = width;
    height_ = height;
    ApplyBounds();
    TextChanged();  // a label keeps its size fitted to its text
}

// Looked up on each call, so a control using its parent's font follows later changes to the form's
// font.
const TFont& TControl::Font() const { return parent_font_ ? Owner()->Font() : font_; }

void TLabel::SetCaption(const AnsiString& caption) {
    caption_ = caption;
    TextChanged();
}

void TLabel::SetWordWrap(bool wrap) {
    word_wrap_ = wrap;
    TextChanged();
}

void TProgressBar::SetMin(int min) {
    min_ = min;
    Apply();
}

void TProgressBar::SetMax(int max) {
    max_ = max;
    Apply();
}

void TProgressBar::SetPosition(int position) {
    position_ = position;
    Apply();
}

bool TForm::CloseAllowed() {
    // Starts true, so a form without a handler may close.
    bool can_close = true;
    if (OnCloseQuery) OnCloseQuery(this, can_close);
    return can_close;
}

void TButton::SetCaption(const AnsiString& caption) {
    caption_ = caption;
    TextChanged();
}

void TButton::SetTabOrder(int order) {
    tab_order_ = order;
    Owner()->ApplyTabOrder();
}

void TImage::SetTransparent(bool transparent) {
    transparent_ = transparent;
    Redraw();
}

}  // namespace vcl
