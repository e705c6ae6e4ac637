// Forms: a top-level window with a fixed client area, a caption and a font.
#include <algorithm>

#include "platform/vcl/stdctrls.h"
#include "platform/windows/vcl/native.h"

namespace vcl {
namespace {

TForm* FormOf(HWND window) { return reinterpret_cast<TForm*>(::GetWindowLongPtrW(window, GWLP_USERDATA)); }

DWORD WindowStyle(TFormBorderStyle border, const TBorderIcons& icons) {
    DWORD style = WS_OVERLAPPED | WS_CAPTION | WS_CLIPCHILDREN;
    if (border == TFormBorderStyle::bsSizeable) style |= WS_THICKFRAME;
    if (icons.count(TBorderIcon::biSystemMenu)) {
        style |= WS_SYSMENU;
        if (icons.count(TBorderIcon::biMinimize)) style |= WS_MINIMIZEBOX;
        if (icons.count(TBorderIcon::biMaximize) && border == TFormBorderStyle::bsSizeable) style |= WS_MAXIMIZEBOX;
    }
    return style;
}

}  // namespace

LRESULT CALLBACK FormProcedure(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
    switch (message) {
        case WM_COMMAND:
            if (HIWORD(wparam) == BN_CLICKED && lparam) ClickButton(reinterpret_cast<HWND>(lparam));
            return 0;
        case WM_TIMER:
            FireTimer(wparam);
            return 0;
        case WM_CLOSE:
            // The close box asks the form to close; the form decides when it goes.
            if (TForm* form = FormOf(window)) form->Close();
            return 0;
        case WM_CTLCOLORSTATIC: {
            // Labels and the picture show the form's face colour behind them.
            HDC context = reinterpret_cast<HDC>(wparam);
            ::SetBkMode(context, TRANSPARENT);
            ::SetTextColor(context, ::GetSysColor(COLOR_WINDOWTEXT));
            return reinterpret_cast<LRESULT>(::GetSysColorBrush(COLOR_BTNFACE));
        }
        default: return ::DefWindowProcW(window, message, wparam, lparam);
    }
}

TForm::TForm() : native_(std::make_unique<NativeForm>()) {
    Application->Initialize();
    native_->window = ::CreateWindowExW(0, kFormClass, L"", WindowStyle(border_style_, border_icons_), CW_USEDEFAULT,
                                        CW_USEDEFAULT, CW_USEDEFAULT, CW_USEDEFAULT, nullptr, nullptr,
                                        ::GetModuleHandleW(nullptr), nullptr);
    ::SetWindowLongPtrW(native_->window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(this));
    ::SendMessageW(native_->window, WM_SETFONT, reinterpret_cast<WPARAM>(FontHandle(font_)), FALSE);
}

TForm::~TForm() {
    components_.clear();  // the controls' windows go before the form's
    ::DestroyWindow(native_->window);
}

void TForm::SetCaption(const AnsiString& caption) {
    caption_ = caption;
    ::SetWindowTextW(native_->window, DecodeText(caption_, font_.Charset).c_str());
}

// Left and Top place the whole window; the border and title bar are added
// around the client area.
void TForm::ApplyBounds() {
    RECT frame{0, 0, client_width_, client_height_};
    HWND window = native_->window;
    ::AdjustWindowRectEx(&frame, static_cast<DWORD>(::GetWindowLongPtrW(window, GWL_STYLE)), FALSE,
                         static_cast<DWORD>(::GetWindowLongPtrW(window, GWL_EXSTYLE)));
    ::SetWindowPos(window, nullptr, left_, top_, frame.right - frame.left, frame.bottom - frame.top,
                   SWP_NOZORDER | SWP_NOACTIVATE);
}

void TForm::SetBorderIcons(const TBorderIcons& icons) {
    border_icons_ = icons;
    ApplyWindowFlags();
    ApplyBounds();
}

void TForm::ApplyWindowFlags() {
    HWND window = native_->window;
    const LONG_PTR visible = ::GetWindowLongPtrW(window, GWL_STYLE) & WS_VISIBLE;
    ::SetWindowLongPtrW(window, GWL_STYLE, static_cast<LONG_PTR>(WindowStyle(border_style_, border_icons_)) | visible);
    ::SetWindowPos(window, nullptr, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE | SWP_NOZORDER | SWP_FRAMECHANGED);
}

// The window class paints the button-face colour, the only colour a design
// gives a form here.
void TForm::SetColor(TColor) {}

void TForm::SetFont(const TFont& font) {
    font_ = font;
    ::SendMessageW(native_->window, WM_SETFONT, reinterpret_cast<WPARAM>(FontHandle(font_)), TRUE);
    ::SetWindowTextW(native_->window, DecodeText(caption_, font_.Charset).c_str());
    for (auto& component : components_) {
        auto* control = dynamic_cast<TControl*>(component.get());
        if (control && control->ParentFont()) {
            ::SendMessageW(control->Native().window, WM_SETFONT, reinterpret_cast<WPARAM>(FontHandle(font_)), TRUE);
            control->TextChanged();
        }
    }
}

// The buttons' windows in their tab order, in the window list that Tab walks.
void TForm::ApplyTabOrder() {
    std::vector<TButton*> buttons;
    for (auto& component : components_) {
        if (auto* button = dynamic_cast<TButton*>(component.get())) buttons.push_back(button);
    }
    std::stable_sort(buttons.begin(), buttons.end(),
                     [](const TButton* a, const TButton* b) { return a->TabOrder() < b->TabOrder(); });
    HWND after = HWND_TOP;
    for (TButton* button : buttons) {
        ::SetWindowPos(button->Native().window, after, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE | SWP_NOACTIVATE);
        after = button->Native().window;
    }
}

void TForm::Close() {
    if (!CloseAllowed()) return;
    if (Application->MainForm() == this) {
        Application->Terminate();
    } else {
        ::ShowWindow(native_->window, SW_HIDE);
    }
}

// The design's place, moved no further than it takes to lie inside the work
// area of the monitor it is on (a small or scaled screen).
void TForm::PlaceInsideWorkArea() {
    HWND window = native_->window;
    RECT frame{};
    ::GetWindowRect(window, &frame);
    MONITORINFO monitor{};
    monitor.cbSize = sizeof monitor;
    if (!::GetMonitorInfoW(::MonitorFromPoint(POINT{left_, top_}, MONITOR_DEFAULTTONEAREST), &monitor)) return;
    const RECT& area = monitor.rcWork;
    const LONG width = frame.right - frame.left, height = frame.bottom - frame.top;
    const LONG left = std::max(area.left, std::min<LONG>(left_, area.right - width));
    const LONG top = std::max(area.top, std::min<LONG>(top_, area.bottom - height));
    ::SetWindowPos(window, nullptr, left, top, 0, 0, SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
}

void TForm::Show() {
    PlaceInsideWorkArea();
    if (!Visible()) Application->Dispatch(OnShow, this);
    ::ShowWindow(native_->window, SW_SHOW);
    ::UpdateWindow(native_->window);
}

bool TForm::Visible() const { return ::IsWindowVisible(native_->window) != FALSE; }

}  // namespace vcl
