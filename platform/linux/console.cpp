#include "platform/console.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>

namespace platform {

void use_parent_console() {}

void keep_going_without_readers() { std::signal(SIGPIPE, SIG_IGN); }

bool input_is_terminal() { return ::isatty(STDIN_FILENO) == 1; }

bool output_is_terminal() { return ::isatty(STDOUT_FILENO) == 1; }

namespace {

bool write_whole(int fd, const std::string& text) {
    size_t done = 0;
    while (done < text.size()) {
        const ssize_t moved = ::write(fd, text.data() + done, text.size() - done);
        if (moved < 0 && errno == EINTR) continue;
        if (moved <= 0) return false;
        done += static_cast<size_t>(moved);
    }
    return true;
}

}  // namespace

void ask_on_terminal(const std::string& question) {
    const int saved = errno;
    // Standard input's own terminal, opened anew for writing: standard input
    // may have been opened for reading only.
    bool asked = false;
    if (const char* name = ::ttyname(STDIN_FILENO)) {
        const int fd = ::open(name, O_WRONLY | O_NOCTTY | O_CLOEXEC);
        if (fd >= 0) {
            asked = write_whole(fd, question);
            ::close(fd);
        }
    }
    if (!asked) {
        std::fputs(question.c_str(), stderr);
        std::fflush(stderr);
    }
    errno = saved;
}

bool read_input_line(std::string& line) {
    line.clear();
    for (int c; (c = std::fgetc(stdin)) != EOF;) {
        if (c == '\n') return true;
        line += static_cast<char>(c);
    }
    return !line.empty();
}

}  // namespace platform
