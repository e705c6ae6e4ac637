/*
 * Reads and writes whole files in binary mode, so line endings and zero bytes pass through
 * unchanged.
 */
#include "tests/support/text_files.h"

#include <fstream>
#include <sstream>
#include <stdexcept>

namespace testsupport {

std::string read_text(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

void write_text(const std::string& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    // Closing flushes the buffer, so a late write error still shows in the check below.
    out.close();
    if (!out) throw std::runtime_error("cannot write " + path);
}

}  // namespace testsupport
