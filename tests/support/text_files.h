// Whole files as text, for tests that read what a program wrote or leave a
// file for it to find.
#pragma once

#include <string>

namespace testsupport {

// The file's bytes as they are, or empty when it cannot be read.
std::string read_text(const std::string& path);
// Creates or truncates the file and writes the text; throws
// std::runtime_error when it cannot.
void write_text(const std::string& path, const std::string& text);

}  // namespace testsupport
