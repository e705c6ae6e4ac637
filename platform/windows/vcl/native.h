// The Win32 objects behind the framework's forms, controls and timers.
// Only the framework's implementation includes this header.
#pragma once

#include <windows.h>

// The system's headers spell some of the framework's names as macros: the
// character sets (with the same values as the framework's) and LoadBitmap.
#undef ANSI_CHARSET
#undef DEFAULT_CHARSET
#undef SHIFTJIS_CHARSET
#undef LoadBitmap

#include <string>
#include <vector>

#include "platform/vcl/extctrls.h"
#include "platform/vcl/forms.h"

namespace vcl {

struct NativeControl {
    HWND window = nullptr;  // a child of the form's window
    HBITMAP picture = nullptr;
    std::vector<unsigned char> bitmap;  // TImage only: the bitmap file as loaded
};

struct NativeForm {
    HWND window = nullptr;
};

struct NativeTimer {
    UINT_PTR id = 0;
    bool running = false;
};

// Text held in a character set's code page, as Windows shows it.
std::wstring DecodeText(const AnsiString& text, int charset);

// The system's font for a design's font; kept for the program's life.
HFONT FontHandle(const TFont& font);

// The class name of the forms' windows, registered by Initialize, and the
// procedure that turns their messages into the framework's events.
extern const wchar_t kFormClass[];
LRESULT CALLBACK FormProcedure(HWND window, UINT message, WPARAM wparam, LPARAM lparam);

// WM_TIMER of a form's window: the timer with that number fires.
void FireTimer(UINT_PTR id);

// WM_COMMAND of a button: the button whose window it is is clicked.
void ClickButton(HWND button);

}  // namespace vcl
