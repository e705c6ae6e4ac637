// Components and the controls placed on a form.
#pragma once

#include <memory>

#include "platform/vcl/graphics.h"

namespace vcl {

class TForm;

// Anything a form owns: controls and timers.  The form destroys them with itself.
class TComponent : public TObject {
public:
    TComponent(const TComponent&) = delete;
    TComponent& operator=(const TComponent&) = delete;
    TForm* Owner() const { return owner_; }

protected:
    explicit TComponent(TForm* owner);  // registers itself with the owner

private:
    TForm* owner_;
};

// The toolkit's widget behind a control; defined by the implementation.
struct NativeControl;

// A visible control on a form: place, size, visibility, enabled state, font.
// Positions are in pixels from the top-left corner of the form's client area.
class TControl : public TComponent {
public:
    ~TControl() override;

    void SetBounds(int left, int top, int width, int height);
    int Left() const { return left_; }
    int Top() const { return top_; }
    int Width() const { return width_; }
    int Height() const { return height_; }

    // The control's own flag, whether or not its form is on the screen yet.
    void SetVisible(bool visible);
    bool Visible() const { return visible_; }
    void SetEnabled(bool enabled);
    bool Enabled() const { return enabled_; }

    // A control uses its form's font until it is given one of its own.
    void SetFont(const TFont& font);
    const TFont& Font() const;
    bool ParentFont() const { return parent_font_; }

    // What assistive technology (a screen reader) calls the control where its
    // text does not name it: a picture, a bar.  Labels and buttons are named
    // by their text.
    void SetAccessibleName(const AnsiString& name);

    NativeControl& Native() const { return *native_; }

protected:
    TControl(TForm* owner, std::unique_ptr<NativeControl> native);
    // Called after a change of font or caption; a label sizes itself here.
    virtual void TextChanged() {}
    void ApplyBounds();

    int left_ = 0, top_ = 0, width_ = 0, height_ = 0;

private:
    std::unique_ptr<NativeControl> native_;
    bool visible_ = true;
    bool enabled_ = true;
    bool parent_font_ = true;
    TFont font_;
    friend class TForm;  // tells controls that use its font when it changes
};

}  // namespace vcl
