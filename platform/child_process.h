// Runs another program as a child and waits for it while the caller's window
// stays alive.
//
// The program is started directly with its argument vector (no shell reads
// it), in a folder of the caller's choice, with standard input from /dev/null
// and standard output and standard error going to a log file, out of reach of
// the terminal's Ctrl+C and hangup (on Linux in a process group of its own, on
// Windows without a console): the program that starts it decides whether to
// stop, and a program cut short between two writes would leave a disk
// half-changed.
#pragma once

#include <cerrno>
#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace platform {

struct ChildSpec {
    std::vector<std::string> argv;  // argv[0] is the program's path
    std::string working_folder;
    std::string log_path;           // created exclusively; receives stdout and stderr
    // Descriptors of this process the program gets under the same numbers
    // (a disk handed down as "fd:N"); every other one stays closed to it.
    std::vector<int> handed_down;
    // "NAME=value" entries added to the environment the program inherits,
    // each in place of a variable of that name.
    std::vector<std::string> environment;
};

struct ChildOutcome {
    enum class Kind {
        exited,          // exit_status holds the program's status, 0..255
        killed,          // signal holds the signal that ended it
        cannot_execute,  // the file is not a program the system will run (error holds why)
        not_started,     // anything else kept it from starting (error holds why)
    };
    Kind kind = Kind::not_started;
    int exit_status = -1;
    int signal = 0;
    int error = 0;  // an errno value

    // A program that did not start, by the system's reason: one the system
    // refuses to run as a program (ENOEXEC), or where running programs is not
    // allowed (EACCES, also a folder mounted noexec), cannot execute; any
    // other reason kept it from starting.
    static ChildOutcome failed_start(int error) {
        ChildOutcome outcome;
        outcome.kind = (error == ENOEXEC || error == EACCES) ? Kind::cannot_execute : Kind::not_started;
        outcome.error = error;
        return outcome;
    }
};

// Starts the program and waits until it has ended.  Between checks it calls
// pump (which must not block) and sleeps at most pump_interval, waking as soon
// as the child ends; it never spins.
ChildOutcome run_child(const ChildSpec& spec, const std::function<void()>& pump,
                       std::chrono::milliseconds pump_interval);

}  // namespace platform
