// Expected output kept in files: tests/expected/<program>/<case>.out and
// <case>.err hold what a case prints on standard output and standard error,
// byte for byte.  Only what changes from run to run is written as a word in
// angle brackets: the test's folder as <DIR> (or any text the test names),
// and the version in skarpel's banner as <VERSION>.  A case that prints
// nothing on a stream has no file for it.
//
// With QUORBEL_WRITE_EXPECTED=1 in the environment a comparison that fails
// writes what the run printed, so normalised, into the files instead: for
// making a new case's files, to be read before they are committed.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace testsupport {

// A text of this run and the word that stands for it in the files.
using Volatile = std::pair<std::string, std::string>;

// The output with every volatile text replaced by its word (longest first),
// and skarpel's banner version by <VERSION>.
std::string normalised_output(const std::string& text, const std::vector<Volatile>& volatiles);

// The expected text of tests/expected/<name> (such as "skarpel/list.err"),
// empty when there is no such file.
std::string expected_output(const std::string& name);

// Compares both streams with the files of case `name` ("skarpel/list"),
// each as a test failure of its own.
void expect_output(const std::string& name, const std::string& out, const std::string& err,
                   const std::vector<Volatile>& volatiles = {});

}  // namespace testsupport
