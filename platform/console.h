// The console a program without a window talks through: whether a person can
// answer on it, the question put where they see it, and a line of their
// answer.
#pragma once

#include <functional>
#include <memory>
#include <string>

namespace platform {

// Requests from outside to end the program (on Linux SIGINT, SIGTERM and
// SIGHUP: Ctrl+C, kill, the terminal closing; on Windows Ctrl+C, Ctrl+Break
// and the console closing), taken over for as long as the program runs.  The
// object starts answering a request at once: `on_request` runs on a thread of
// its own and must end the process (it tidies up and exits); that is for a
// program waiting where nothing of its work has begun, such as at a question.
// From defer() on, a request is only noted, for the program to find at its
// next safe point (requested()) and end there by its own way out.  From
// refuse_from_here() on, the program may no longer end early: a request runs
// `on_refused` on a thread of its own and the program goes on.  Disarmed, or
// once the object is gone, a request ends the program as the system would
// have.  One at a time.
class EndRequests {
public:
    explicit EndRequests(std::function<void()> on_request);
    ~EndRequests();
    EndRequests(const EndRequests&) = delete;
    EndRequests& operator=(const EndRequests&) = delete;

    void defer();
    // Whether a request came since defer().
    bool requested() const;
    // False, changing nothing, when a request came since defer() (the
    // program then ends by its own way out); else later requests are refused.
    bool refuse_from_here(std::function<void()> on_refused);
    void disarm();

    struct State;

private:
    std::shared_ptr<State> state_;
};

// A program built as a window program has no console of its own; this joins
// the console of the program that started it, if any, so that standard
// input, output and error reach it (on Windows; elsewhere they already do).
void use_parent_console();

// A reader of standard output or standard error that goes away (a pipe into
// `head`, a closed terminal) makes later writes there fail, and nothing more:
// the program goes on.  On Linux the signal such a write raises (SIGPIPE) is
// ignored from here on (the programs this one starts get it back at its
// default); Windows raises none.  Called once, first thing.
void keep_going_without_readers();

// Whether standard input is a terminal, where a person can type an answer.
bool input_is_terminal();

// Puts the question on the terminal standard input reads from (on Windows,
// the console), whatever standard output was sent to, so that the person who
// answers sees it; where that terminal cannot be written, on standard error.
void ask_on_terminal(const std::string& question);

// Whether standard output reaches a terminal (a person reads it as it comes).
bool output_is_terminal();

// One line of standard input, without its line end; false at its end or on
// an error.
bool read_input_line(std::string& line);

}  // namespace platform
