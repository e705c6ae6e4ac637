// Runs a program as a child process and captures what it says.
#pragma once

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

// $QUORBEL_BIN_DIR/program, or <folder of this test program>/../bin/program.
std::string bin_path(const std::string& program);

// $QUORBEL_SOURCE_DIR, or the source tree this library was built from.
std::string source_dir();

}  // namespace testsupport
