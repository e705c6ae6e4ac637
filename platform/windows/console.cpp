#include "platform/console.h"

#include <windows.h>

#include <cstdio>
#include <io.h>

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

bool input_is_terminal() { return _isatty(_fileno(stdin)) != 0; }

bool read_input_line(std::string& line) {
    line.clear();
    for (int c; (c = std::fgetc(stdin)) != EOF;) {
        if (c == '\n') return true;
        if (c != '\r') line += static_cast<char>(c);
    }
    return !line.empty();
}

}  // namespace platform
