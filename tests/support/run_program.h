// Runs a program as a child process and captures what it says.
#pragma once

#include <sys/types.h>

#include <string>
#include <utility>
#include <vector>

namespace testsupport {

struct ProgramResult {
    int exit_status;  // 0..255, or 128 + signal number; 127 when the program could not be started
    std::string out, err;
};

// Runs argv (argv[0] searched in PATH when it has no '/'). Standard output and
// standard error are captured separately; standard input gets stdin_text and
// then end of input. env entries replace or add to this process's environment.
ProgramResult run_program(const std::vector<std::string>& argv, const std::string& stdin_text = "",
                          const std::vector<std::pair<std::string, std::string>>& env = {});

// Starts argv (argv[0] searched in PATH when it has no '/') with `in`, `out`
// and `err` as its standard input, output and error, SIGPIPE at its default
// as a shell starts it, and exactly `environment` ("NAME=value" entries) as
// its environment.  The child's process id, or -1 with errno set.
pid_t spawn_with_descriptors(const std::vector<std::string>& argv, const std::vector<std::string>& environment,
                             int in, int out, int err);

// $QUORBEL_BIN_DIR/program, or <folder of this test program>/../bin/program.
std::string bin_path(const std::string& program);

// $QUORBEL_SOURCE_DIR, or the source tree this library was built from.
std::string source_dir();

}  // namespace testsupport
