/*
 * Compares a program's two output streams with stored files, after replacing what differs from run
 * to run. Each stream is normalised first, then checked against its own file, and a mismatch
 * either fails the test or, in writing mode, updates the file. A missing file and empty output
 * count as the same thing throughout.
 */
#include "tests/support/expected_output.h"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <string_view>

#include <gtest/gtest.h>

#include "tests/support/run_program.h"
#include "tests/support/text_files.h"

namespace testsupport {
namespace {

std::string expected_path(const std::string& name) { return source_dir() + "/tests/expected/" + name; }

void replace_all(std::string& text, const std::string& from, const std::string& to) {
    // An empty text matches at every position, so the loop would insert without end.
    if (from.empty()) return;
    // The search resumes behind the inserted word, so a word that contains the searched text is
    // not replaced again.
    for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
}

// "skarpel 1.2.3 (Quorbel)" wherever it begins a line.
void hide_banner_version(std::string& text) {
    constexpr std::string_view kStart = "skarpel ", kEnd = " (Quorbel)";
    for (size_t line = 0; line < text.size();) {
        if (std::string_view(text).substr(line).starts_with(kStart)) {
            const size_t from = line + kStart.size();
            const size_t to = text.find(kEnd, from);
            const size_t line_end = text.find('\n', from);
            // The closing part must be on the same line. On a last line without a newline line_end
            // is npos, the largest value, so the test still holds.
            if (to != std::string::npos && to < line_end) text.replace(from, to - from, "<VERSION>");
        }
        const size_t next = text.find('\n', line);
        line = next == std::string::npos ? text.size() : next + 1;
    }
}

bool writing_expected() {
    const char* value = std::getenv("QUORBEL_WRITE_EXPECTED");
    return value && std::string_view(value) == "1";
}

void expect_stream(const std::string& file, const std::string& actual) {
    const std::string expected = expected_output(file);
    if (actual == expected) return;
    if (writing_expected()) {
        std::filesystem::create_directories(std::filesystem::path(expected_path(file)).parent_path());
        // Empty output is recorded by having no file. One exists here, since the expected text
        // differed and so was not empty.
        if (actual.empty())
            std::filesystem::remove(expected_path(file));
        else
            write_text(expected_path(file), actual);
        // Writing mode ends without a test failure.
        return;
    }
    // EXPECT rather than ASSERT lets the other stream still be compared.
    EXPECT_EQ(actual, expected) << "the run's output against tests/expected/" << file;
}

}  // namespace

std::string normalised_output(const std::string& text, const std::vector<Volatile>& volatiles) {
    // If "/tmp/t" went before "/tmp/t/img", the longer text would no longer be found whole.
    std::vector<Volatile> longest_first = volatiles;
    std::sort(longest_first.begin(), longest_first.end(),
              [](const Volatile& a, const Volatile& b) { return a.first.size() > b.first.size(); });
    std::string result = text;
    for (const auto& [from, word] : longest_first) replace_all(result, from, word);
    hide_banner_version(result);
    return result;
}

std::string expected_output(const std::string& name) {
    return std::filesystem::exists(expected_path(name)) ? read_text(expected_path(name)) : std::string();
}

void expect_output(const std::string& name, const std::string& out, const std::string& err,
                   const std::vector<Volatile>& volatiles) {
    expect_stream(name + ".out", normalised_output(out, volatiles));
    expect_stream(name + ".err", normalised_output(err, volatiles));
}

}  // namespace testsupport
