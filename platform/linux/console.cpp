#include "platform/console.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <atomic>
#include <iterator>
#include <thread>

#include "platform/portable/end_requests.h"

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

// A handler for the requests only writes the signal's number to a pipe,
// whichever thread it interrupts; a thread of its own reads it and answers it
// by the object's state, where more may be done than in a signal handler.  A
// request ignored when the program started (nohup) stays ignored.
struct EndRequests::State::Delivery {
    int pipe[2] = {-1, -1};
    struct sigaction previous[3] {};
};

namespace {

constexpr int kEndSignals[] = {SIGINT, SIGTERM, SIGHUP};
std::atomic<int> end_request_pipe{-1};

void note_end_request(int signal_number) {
    const int fd = end_request_pipe.load();
    const unsigned char number = static_cast<unsigned char>(signal_number);
    if (fd < 0 || ::write(fd, &number, 1) != 1) {
        std::signal(signal_number, SIG_DFL);
        ::raise(signal_number);
    }
}

void take_end_requests(const std::shared_ptr<EndRequests::State>& state) {
    for (;;) {
        unsigned char number = 0;
        const ssize_t got = ::read(state->delivery->pipe[0], &number, 1);
        if (got < 0 && errno == EINTR) continue;
        if (got != 1) return;
        if (answer_end_request(*state)) continue;
        // Disarmed meanwhile: the request ends the program as it would have.
        std::signal(number, SIG_DFL);
        ::raise(number);
    }
}

}  // namespace

EndRequests::EndRequests(std::function<void()> on_request) : state_(std::make_shared<State>()) {
    state_->on_request = std::move(on_request);
    state_->delivery = std::make_unique<State::Delivery>();
    State::Delivery& delivery = *state_->delivery;
    if (::pipe2(delivery.pipe, O_CLOEXEC) != 0) return;
    end_request_pipe = delivery.pipe[1];
    std::thread(take_end_requests, state_).detach();
    for (size_t i = 0; i < std::size(kEndSignals); ++i) {
        struct sigaction taken {};
        taken.sa_handler = note_end_request;
        taken.sa_flags = SA_RESTART;
        sigemptyset(&taken.sa_mask);
        ::sigaction(kEndSignals[i], nullptr, &delivery.previous[i]);
        if (delivery.previous[i].sa_handler != SIG_IGN) ::sigaction(kEndSignals[i], &taken, nullptr);
    }
}

EndRequests::~EndRequests() { disarm(); }

void hand_back_end_requests(EndRequests::State& state) {
    const EndRequests::State::Delivery& delivery = *state.delivery;
    for (size_t i = 0; i < std::size(kEndSignals); ++i)
        if (delivery.previous[i].sa_handler != SIG_IGN) ::sigaction(kEndSignals[i], &delivery.previous[i], nullptr);
}

}  // namespace platform
