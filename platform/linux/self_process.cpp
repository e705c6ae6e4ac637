/*
 * Lets the running process read its id, set its environment, stop or kill itself by signal, and
 * append to a file.
 */
#include "platform/self_process.h"

#include <fcntl.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>

namespace platform::self_process {

long id() { return static_cast<long>(::getpid()); }

void set_environment(const char* name, const std::string& value) { ::setenv(name, value.c_str(), 1); }

// SIGKILL cannot be caught, so no destructors or exit handlers run.
void end_at_once() {
    ::kill(::getpid(), SIGKILL);
    std::_Exit(137);  // not reached
}

void pause_until_continued() { ::kill(::getpid(), SIGSTOP); }

void append_line(const std::string& path, const std::string& line) {
    int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return;
    // No newline is added; the line brings its own.
    ssize_t ignored = ::write(fd, line.data(), line.size());
    (void)ignored;
    ::close(fd);
}

}  // namespace platform::self_process
