// What the fault plan (fault_plan.h) asks of the running process itself.
// Inside the platform layer only, and compiled in test builds only.
#pragma once

#include <string>

namespace platform::self_process {

long id();

// Sets a variable of this process's environment, which the programs it starts inherit.
void set_environment(const char* name, const std::string& value);

// Ends the process at once, as a crash or a pulled plug would: no exit
// handlers run and no buffer is flushed.
[[noreturn]] void end_at_once();

// Stands still until another process lets it go on (where the system can).
void pause_until_continued();

// Appends one line to a file in a single write, so that lines of processes
// ending together do not mix.  Failures are ignored.
void append_line(const std::string& path, const std::string& line);

}  // namespace platform::self_process
