#include "platform/console.h"

#include <unistd.h>

#include <cstdio>

namespace platform {

void use_parent_console() {}

bool input_is_terminal() { return ::isatty(STDIN_FILENO) == 1; }

bool read_input_line(std::string& line) {
    line.clear();
    for (int c; (c = std::fgetc(stdin)) != EOF;) {
        if (c == '\n') return true;
        line += static_cast<char>(c);
    }
    return !line.empty();
}

}  // namespace platform
