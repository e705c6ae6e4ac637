// The application object over Win32: registers the forms' window class, owns
// the forms, runs the message loop and shows exceptions that escape handlers.
#include "platform/windows/vcl/native.h"

#include <commctrl.h>

#include <cstdio>

namespace vcl {
namespace {

TApplication the_application;
bool initialized = false;

// Tab, Enter and Alt with a mnemonic letter work as in a dialog.
void Handle(MSG& message) {
    TForm* main = Application->MainForm();
    if (main && ::IsDialogMessageW(main->Native().window, &message)) return;
    ::TranslateMessage(&message);
    ::DispatchMessageW(&message);
}

}  // namespace

const wchar_t kFormClass[] = L"QuorbelForm";
TApplication* Application = &the_application;

void TApplication::Initialize() {
    if (initialized) return;
    initialized = true;
    INITCOMMONCONTROLSEX controls{sizeof(INITCOMMONCONTROLSEX), ICC_STANDARD_CLASSES | ICC_PROGRESS_CLASS};
    ::InitCommonControlsEx(&controls);
    WNDCLASSEXW form_class{};
    form_class.cbSize = sizeof form_class;
    form_class.lpfnWndProc = FormProcedure;
    form_class.hInstance = ::GetModuleHandleW(nullptr);
    form_class.hCursor = ::LoadCursorW(nullptr, reinterpret_cast<LPCWSTR>(IDC_ARROW));
    form_class.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_BTNFACE + 1);
    form_class.hIcon = ::LoadIconW(form_class.hInstance, MAKEINTRESOURCEW(1));
    form_class.lpszClassName = kFormClass;
    ::RegisterClassExW(&form_class);
}

// Windows draws its windows itself: a desktop is always there.
bool TApplication::DisplayAvailable() { return true; }

void TApplication::Run() {
    if (main_form_ && !terminated_) main_form_->Show();
    MSG message;
    // A request to end takes effect here, once the handler that made it has
    // returned; one made inside ProcessMessages does not cut a handler short.
    while (!terminated_ && ::GetMessageW(&message, nullptr, 0, 0) > 0) Handle(message);
}

void TApplication::ProcessMessages() {
    MSG message;
    while (::PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) {
        if (message.message == WM_QUIT) {
            terminated_ = true;
            break;
        }
        Handle(message);
    }
}

void TApplication::Terminate() {
    terminated_ = true;
    ::PostMessageW(nullptr, WM_NULL, 0, 0);  // wakes the loop's wait
}

void TApplication::ShowException(const Exception* exception) {
    std::fprintf(stderr, "%s\n", exception->Message().c_str());
    std::fflush(stderr);
    HWND parent = main_form_ ? main_form_->Native().window : nullptr;
    ::MessageBoxA(parent, exception->Message().c_str(), ExeName().c_str(), MB_OK | MB_ICONERROR);
}

void TApplication::ShowError(const AnsiString& text) {
    HWND parent = main_form_ ? main_form_->Native().window : nullptr;
    ::MessageBoxA(parent, text.c_str(), Title().c_str(), MB_OK | MB_ICONERROR);
}

std::string TApplication::ExeName() const {
    char path[32768];
    DWORD length = ::GetModuleFileNameA(nullptr, path, sizeof path);
    if (length == 0 || length >= sizeof path) return std::string();
    return std::string(path, length);
}

void TApplication::Finalize() { DestroyForms(); }

}  // namespace vcl
