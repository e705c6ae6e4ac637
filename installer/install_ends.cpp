/*
 * Prints the closing texts, completion on standard output and the other two on standard error, and
 * flushes each so that it appears before anything that follows on the other stream.
 */
#include "installer/install_ends.h"

#include <cstdio>

#include "installer/install_steps.h"

namespace installer {

const char* CompletedText() { return "The installation completed successfully"; }
const char* NotFoundText() { return "iPod is not found"; }
const char* FailedText() { return "Failed In Installation"; }

void SayCompleted() {
    std::printf("%s\n", CompletedText());
    std::fflush(stdout);
}

void SayNotFound(const InstallSession& session) {
    if (!IpodNotFoundReason(session).empty())
        std::fprintf(stderr, "quorbel-installer: %s\n", IpodNotFoundReason(session).c_str());
    std::fprintf(stderr, "%s\n", NotFoundText());
    std::fflush(stderr);
}

void SayFailed() {
    std::fprintf(stderr, "%s\n", FailedText());
    std::fflush(stderr);
}

// Other kinds carry system_error 0, so they get the step alone: a refused PrepareSectorZero gives
// "(PrepareSectorZero)".
std::string FailureBrackets(const InstallFailure& failure) {
    std::string words = std::string("(") + StepName(failure.step);
    if (failure.kind == FailureKind::system_call) words += ", error " + std::to_string(failure.system_error);
    return words + ")";
}

}  // namespace installer
