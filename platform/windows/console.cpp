#include "platform/console.h"

#include <windows.h>

#include <cstdio>
#include <io.h>

#include "platform/portable/end_requests.h"
#include "platform/windows/system_handles.h"

namespace platform {

void use_parent_console() {
    // A window program starts without a console: join the one of the command
    // interpreter that started it, where there is one, unless the standard
    // streams were already handed to files or pipes.
    if (::GetFileType(::GetStdHandle(STD_OUTPUT_HANDLE)) != FILE_TYPE_UNKNOWN) return;
    if (!::AttachConsole(ATTACH_PARENT_PROCESS)) return;
    if (!std::freopen("CONOUT$", "w", stdout) || !std::freopen("CONOUT$", "w", stderr)) return;
    std::freopen("CONIN$", "r", stdin);
}

// A write to a pipe whose reader has gone fails (ERROR_NO_DATA) and raises
// nothing: there is nothing to change.
void keep_going_without_readers() {}

bool input_is_terminal() { return _isatty(_fileno(stdin)) != 0; }

bool output_is_terminal() { return _isatty(_fileno(stdout)) != 0; }

void ask_on_terminal(const std::string& question) {
    const DWORD saved = ::GetLastError();
    // The console's screen itself, whatever standard output was sent to.
    bool asked = false;
    const windows::OwnedHandle screen(::CreateFileA("CONOUT$", GENERIC_READ | GENERIC_WRITE,
                                                    FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0,
                                                    nullptr));
    if (screen) {
        DWORD written = 0;
        asked = ::WriteFile(screen.get(), question.data(), static_cast<DWORD>(question.size()), &written, nullptr) &&
                written == question.size();
    }
    if (!asked) {
        std::fputs(question.c_str(), stderr);
        std::fflush(stderr);
    }
    ::SetLastError(saved);
}

bool read_input_line(std::string& line) {
    line.clear();
    for (int c; (c = std::fgetc(stdin)) != EOF;) {
        if (c == '\n') return true;
        if (c != '\r') line += static_cast<char>(c);
    }
    return !line.empty();
}

// The system runs a console's control handler on a thread of its own.  A
// console that closes (or a logoff, a shutdown) ends the program once the
// handler returns, whatever it answers: for a request that is noted or
// refused, the handler does not return, and the program has the few seconds
// the system allows to reach its own way out.
struct EndRequests::State::Delivery {};  // the handler keeps nothing of its own

namespace {

std::shared_ptr<EndRequests::State>& end_requests_state() {
    static std::shared_ptr<EndRequests::State> state;
    return state;
}

BOOL WINAPI take_end_request(DWORD event) {
    const std::shared_ptr<EndRequests::State> state = end_requests_state();
    if (!state || !answer_end_request(*state)) return FALSE;  // the system's own ending
    if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT) ::Sleep(INFINITE);
    return TRUE;
}

}  // namespace

EndRequests::EndRequests(std::function<void()> on_request) : state_(std::make_shared<State>()) {
    state_->on_request = std::move(on_request);
    end_requests_state() = state_;
    ::SetConsoleCtrlHandler(take_end_request, TRUE);
}

EndRequests::~EndRequests() {
    disarm();
    ::SetConsoleCtrlHandler(take_end_request, FALSE);
}

void hand_back_end_requests(EndRequests::State&) {}

}  // namespace platform
