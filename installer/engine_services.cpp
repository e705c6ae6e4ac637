// The seam between the engine and the window framework, and the failure
// reason every step leaves behind.
#include <cstdio>
#include <utility>

#include "installer/engine_internal.h"
#include "installer/install_steps.h"
#include "platform/process_info.h"
#include "platform/raw_disk.h"

namespace {

EngineServices& services() {
    static EngineServices current;
    return current;
}

std::string& failure_reason() {
    static std::string reason;
    return reason;
}

}  // namespace

void SetEngineServices(EngineServices replacement) { services() = std::move(replacement); }

const std::string& InstallFailureReason() { return failure_reason(); }

namespace installer {

void ClearFailure() { failure_reason().clear(); }

int Report(const Outcome& why) {
    failure_reason() = why;
    if (why.empty()) return 1;
    std::fprintf(stderr, "quorbel-installer: %s\n", why.c_str());
    std::fflush(stderr);
    return 0;
}

void PumpMessages() {
    if (services().process_messages) services().process_messages();
}

// Without a window (tests, benchmarks) the program's own file is the one the
// system reports.
std::string RunningProgramPath() {
    if (services().exe_name) return services().exe_name();
    return platform::running_program_path();
}

std::string SystemReason() {
    std::string text = platform::error_text(platform::last_error());
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    return text.empty() ? "unknown error" : text;
}

std::string WithCommas(uint64_t value) {
    const std::string digits = std::to_string(value);
    std::string text;
    for (size_t i = 0; i < digits.size(); ++i) {
        if (i > 0 && (digits.size() - i) % 3 == 0) text += ',';
        text += digits[i];
    }
    return text;
}

std::string DevicePathOf(const std::string& driveNumber) { return "\\\\.\\PHYSICALDRIVE" + driveNumber; }

}  // namespace installer
