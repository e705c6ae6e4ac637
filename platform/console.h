// The console a program without a window talks through: whether a person can
// answer on it, and a line of their answer.
#pragma once

#include <string>

namespace platform {

// A program built as a window program has no console of its own; this joins
// the console of the program that started it, if any, so that standard
// input, output and error reach it (on Windows; elsewhere they already do).
void use_parent_console();

// Whether standard input is a terminal, where a person can type an answer.
bool input_is_terminal();

// One line of standard input, without its line end; false at its end or on
// an error.
bool read_input_line(std::string& line);

}  // namespace platform
