// Components, controls, labels, buttons and pictures over Win32 child windows.
#include "platform/windows/vcl/native.h"

#include <commctrl.h>

#include <algorithm>
#include <cstring>

#include "platform/vcl/comctrls.h"
#include "platform/vcl/stdctrls.h"

namespace vcl {
namespace {

// The child starts with no size and stays unseen until ApplyBounds gives it one. The owner's
// window must already exist, as it becomes the parent. Without the font message a control would
// draw in the old system font.
std::unique_ptr<NativeControl> MakeChild(TForm* owner, const wchar_t* window_class, DWORD style) {
    auto native = std::make_unique<NativeControl>();
    native->window = ::CreateWindowExW(0, window_class, L"", WS_CHILD | WS_VISIBLE | style, 0, 0, 0, 0,
                                       owner->Native().window, nullptr, ::GetModuleHandleW(nullptr), nullptr);
    ::SendMessageW(native->window, WM_SETFONT, reinterpret_cast<WPARAM>(FontHandle(owner->Font())), FALSE);
    return native;
}

// A 24-bit bitmap file's pixels, with the see-through colour (the
// bottom-left pixel's) replaced by the form's face colour.
HBITMAP MakePicture(const std::vector<unsigned char>& file, bool transparent) {
    // The length is checked first, so the two signature bytes and both headers can be read without
    // running past the end.
    if (file.size() < sizeof(BITMAPFILEHEADER) + sizeof(BITMAPINFOHEADER) || file[0] != 'B' || file[1] != 'M')
        return nullptr;
    BITMAPFILEHEADER header;
    BITMAPINFOHEADER info;
    // Copied out rather than read in place, since the bytes carry no promise of the alignment the
    // structures need.
    std::memcpy(&header, file.data(), sizeof header);
    std::memcpy(&info, file.data() + sizeof header, sizeof info);
    // The code below counts on three bytes a pixel and no compression. A negative height is
    // allowed and means that the rows run from the top down.
    if (info.biBitCount != 24 || info.biCompression != BI_RGB || info.biWidth <= 0 || info.biHeight == 0) return nullptr;
    // Rows in a bitmap file are padded to a multiple of four bytes: a width of 5 has 15 bytes of
    // pixels and takes 16.
    const size_t row = (static_cast<size_t>(info.biWidth) * 3 + 3) / 4 * 4;
    const size_t rows = static_cast<size_t>(info.biHeight < 0 ? -info.biHeight : info.biHeight);
    // The offset is compared first, so the subtraction after it cannot wrap below zero.
    if (header.bfOffBits > file.size() || file.size() - header.bfOffBits < row * rows) return nullptr;
    std::vector<unsigned char> pixels(file.begin() + header.bfOffBits, file.begin() + header.bfOffBits + row * rows);
    if (transparent) {
        // Rows run bottom-up unless the height is negative.
        const unsigned char* corner = pixels.data() + (info.biHeight > 0 ? 0 : (rows - 1) * row);
        // A copy, because the loop overwrites the corner pixel as well; compared through the
        // pointer, the colour looked for would change after the first match.
        const unsigned char key[3] = {corner[0], corner[1], corner[2]};
        const COLORREF face = ::GetSysColor(COLOR_BTNFACE);
        for (size_t y = 0; y < rows; ++y) {
            for (size_t x = 0; x < static_cast<size_t>(info.biWidth); ++x) {
                unsigned char* pixel = pixels.data() + y * row + x * 3;
                if (std::memcmp(pixel, key, 3) != 0) continue;
                // The file stores each pixel as blue, green, red, the reverse of the order in the
                // RGB name.
                pixel[0] = GetBValue(face);
                pixel[1] = GetGValue(face);
                pixel[2] = GetRValue(face);
            }
        }
    }
    BITMAPINFO description{};
    description.bmiHeader = info;
    HDC screen = ::GetDC(nullptr);
    // Made for the screen's own format and filled from the pixels at once. The caller owns the
    // result, which is null on failure.
    HBITMAP picture = ::CreateDIBitmap(screen, &info, CBM_INIT, pixels.data(), &description, DIB_RGB_COLORS);
    ::ReleaseDC(nullptr, screen);
    return picture;
}

}  // namespace

TControl::TControl(TForm* owner, std::unique_ptr<NativeControl> native)
    : TComponent(owner), native_(std::move(native)) {}

TControl::~TControl() {
    ::DestroyWindow(native_->window);
    // Deleted after the window is gone, so the static control never holds a picture that no longer
    // exists.
    if (native_->picture) ::DeleteObject(native_->picture);
}

// The stacking order is left alone because Tab moves through the controls in that order.
void TControl::ApplyBounds() {
    ::SetWindowPos(native_->window, nullptr, left_, top_, width_, height_, SWP_NOZORDER | SWP_NOACTIVATE);
}

void TControl::SetVisible(bool visible) {
    visible_ = visible;
    ::ShowWindow(native_->window, visible ? SW_SHOWNA : SW_HIDE);
}

void TControl::SetEnabled(bool enabled) {
    enabled_ = enabled;
    ::EnableWindow(native_->window, enabled ? TRUE : FALSE);
}

// The font is stored before TextChanged runs, since a label measures itself in its font and the
// text is decoded by the font's character set.
void TControl::SetFont(const TFont& font) {
    parent_font_ = false;
    font_ = font;
    ::SendMessageW(native_->window, WM_SETFONT, reinterpret_cast<WPARAM>(FontHandle(font_)), TRUE);
    TextChanged();
}

// Win32's accessibility names a control by its window text; a picture's
// static holds no text of its own, and a bar is announced by its value.
void TControl::SetAccessibleName(const AnsiString&) {}

TLabel::TLabel(TForm* owner) : TControl(owner, MakeChild(owner, L"STATIC", SS_LEFT | SS_NOPREFIX)) {}

// The label's size follows its text in its font; a wrapped label's height
// follows its lines at its width.
void TLabel::TextChanged() {
    std::wstring text = DecodeText(caption_, Font().Charset);
    ::SetWindowTextW(Native().window, text.c_str());
    HDC context = ::GetDC(Native().window);
    // A fresh device context has the system's default font, not the one sent to the control, so
    // the label's font is selected for measuring. The previous one goes back before the context is
    // released.
    HGDIOBJ previous = ::SelectObject(context, FontHandle(Font()));
    SIZE extent{};
    ::GetTextExtentPoint32W(context, text.c_str(), static_cast<int>(text.size()), &extent);
    TEXTMETRICW metrics{};
    ::GetTextMetricsW(context, &metrics);
    // The label's width is the input for wrapping; DrawText only measures here and moves the
    // bottom edge down to fit the lines.
    RECT wrapped{0, 0, width_, 0};
    if (word_wrap_ && !text.empty())
        ::DrawTextW(context, text.c_str(), static_cast<int>(text.size()), &wrapped,
                    DT_CALCRECT | DT_WORDBREAK | DT_NOPREFIX);
    ::SelectObject(context, previous);
    ::ReleaseDC(Native().window, context);
    // Wrapped text keeps its width and sets the height; other text sets both. An empty wrapped
    // label shrinks to height 0, while an empty plain one has width 0 but stays one line high.
    if (word_wrap_) {
        height_ = text.empty() ? 0 : static_cast<int>(wrapped.bottom - wrapped.top);
    } else {
        width_ = extent.cx;
        height_ = metrics.tmHeight;
    }
    ApplyBounds();
    // The text was drawn at the old size: the label is drawn again whole at
    // its new one, or a shown window keeps parts of the old text's background.
    ::InvalidateRect(Native().window, nullptr, TRUE);
}

TButton::TButton(TForm* owner) : TControl(owner, MakeChild(owner, L"BUTTON", BS_PUSHBUTTON | WS_TABSTOP)) {
    ::SetWindowLongPtrW(Native().window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(this));
}

// The constructor stored the button's address in the window, and this reads it back to find the
// handler. A window without a stored address is ignored.
void ClickButton(HWND window) {
    auto* button = reinterpret_cast<TButton*>(::GetWindowLongPtrW(window, GWLP_USERDATA));
    if (button) Application->Dispatch(button->OnClick, button);
}

void TButton::TextChanged() { ::SetWindowTextW(Native().window, DecodeText(caption_, Font().Charset).c_str()); }

TProgressBar::TProgressBar(TForm* owner) : TControl(owner, MakeChild(owner, PROGRESS_CLASSW, 0)) { Apply(); }

void TProgressBar::Apply() {
    // The upper end is raised to min_ first, because std::clamp is undefined when its limits are
    // crossed. With min 10, max 5 and position 7, all three values sent are 10. The range goes out
    // before the position, since the bar limits a position to its current range.
    position_ = std::clamp(position_, min_, std::max(min_, max_));
    ::SendMessageW(Native().window, PBM_SETRANGE32, static_cast<WPARAM>(min_), static_cast<LPARAM>(std::max(min_, max_)));
    ::SendMessageW(Native().window, PBM_SETPOS, static_cast<WPARAM>(position_), 0);
}

TImage::TImage(TForm* owner) : TControl(owner, MakeChild(owner, L"STATIC", SS_BITMAP)) {}

// A trial picture proves that the bytes are usable and gives the size. If it fails, the image
// shown before stays as it was.
bool TImage::LoadBitmap(const unsigned char* bytes, size_t size) {
    std::vector<unsigned char> file(bytes, bytes + size);
    HBITMAP check = MakePicture(file, false);
    if (!check) return false;
    BITMAP facts{};
    ::GetObjectW(check, sizeof facts, &facts);
    ::DeleteObject(check);
    // The file's bytes are kept, not just the picture, so that Redraw can start again from the
    // original colours.
    Native().bitmap = std::move(file);
    picture_width_ = facts.bmWidth;
    picture_height_ = facts.bmHeight;
    Redraw();
    return true;
}

// Builds the picture anew each time, so the see-through parts take the system's present face
// colour.
void TImage::Redraw() {
    if (Native().bitmap.empty()) return;
    HBITMAP picture = MakePicture(Native().bitmap, transparent_);
    ::SendMessageW(Native().window, STM_SETIMAGE, IMAGE_BITMAP, reinterpret_cast<LPARAM>(picture));
    // The control gets the new picture before the old one is deleted, so it never refers to a
    // deleted bitmap.
    if (Native().picture) ::DeleteObject(Native().picture);
    Native().picture = picture;
}

}  // namespace vcl
