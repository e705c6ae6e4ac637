// How an install ends, as the user reads it: the three texts of the design's
// ends, each written once, here, and the functions that print them.  The
// window shows the same texts in its label; the headless mode, the check and
// the log print them through these functions.
#pragma once

#include <string>

#include "installer/install_failure.h"
#include "installer/install_session.h"

namespace installer {

const char* CompletedText();  // "The installation completed successfully"
const char* NotFoundText();   // "iPod is not found"
const char* FailedText();     // "Failed In Installation"

// On standard output: the completion.
void SayCompleted();
// On standard error: why no iPod was found, when discovery knows, then the
// not-found text.
void SayNotFound(const InstallSession& session);
// On standard error: the failure text.
void SayFailed();

// The internals of a failure, for brackets behind the plain words: the step's
// name, and the system's error number where a call to the system failed
// ("(PrepareSectorZero, error 16)").
std::string FailureBrackets(const InstallFailure& failure);

}  // namespace installer
