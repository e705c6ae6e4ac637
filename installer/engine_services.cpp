// The seam between the engine and the window framework, and the failure
// reason every step leaves in its session.
#include <cstdio>
#include <utility>

#include "installer/engine_internal.h"
#include "installer/install_session.h"
#include "installer/install_steps.h"
#include "platform/process_info.h"
#include "platform/raw_disk.h"

namespace installer {

// The patching tool is given the drive's number and the tool's drive table
// is this one, so the number stands for the disk on both sides; the name
// is only for messages, as the user's system names the disk.
IpodDrive IpodDriveOf(const platform::DriveLocation& entry, int number) {
    // The assignment through the base reference copies the whole DriveLocation part at once, path,
    // descriptor and sector size included; only number and name are then set here.
    IpodDrive drive;
    static_cast<platform::DriveLocation&>(drive) = entry;
    drive.number = number;
#ifdef _WIN32
    // The backslashes are escaped, so number 2 gives \\.\PHYSICALDRIVE2.
    drive.name = "\\\\.\\PHYSICALDRIVE" + std::to_string(number);
#else
    drive.name = entry.path;
#endif
    return drive;
}

// The name is left out because IpodDriveOf derives it from the number or the path, which are
// compared already.
bool SameDrive(const IpodDrive& a, const IpodDrive& b) {
    return a.number == b.number && a.path == b.path && a.descriptor == b.descriptor &&
           a.file_sector_size == b.file_sector_size;
}

void ClearFailure(InstallSession& session) {
    session.failure.reset();
    session.failure_reason.clear();
}

// Without a system error, kind and system_error keep the defaults of InstallFailure. The iPod's
// state is copied as the session holds it now, so a step must update session.ipod before it fails.
InstallFailure FailureOf(const InstallSession& session, InstallStep step, const Outcome& detail) {
    InstallFailure failure;
    failure.step = step;
    failure.detail = detail.words();
    failure.ipod = session.ipod;
    if (detail.system_error() != 0) {
        failure.kind = FailureKind::system_call;
        failure.system_error = detail.system_error();
    }
    return failure;
}

// Sets failure and its words together, so the two cannot disagree: success passes nullopt and
// leaves both empty.
int Report(InstallSession& session, const std::optional<InstallFailure>& failure) {
    session.failure = failure;
    session.failure_reason = failure ? DescribeFailure(*failure) : std::string();
    if (!failure) return 1;
    std::fprintf(stderr, "quorbel-installer: %s\n", session.failure_reason.c_str());
    std::fflush(stderr);
    return 0;
}

int Report(InstallSession& session, InstallStep step, const Outcome& detail) {
    if (detail.empty()) return Report(session, std::nullopt);
    return Report(session, FailureOf(session, step, detail));
}

std::string AfterWrites(const std::string& state) {
    return state + ": run the installer again to finish the install";
}

// The callbacks are optional; with none set, this and ReportProgress do nothing.
void PumpMessages(const InstallSession& session) {
    if (session.services.process_messages) session.services.process_messages();
}

void ReportProgress(const InstallSession& session, uint64_t done, uint64_t total) {
    if (session.services.progress) session.services.progress(done, total);
}

// Once the session is stopped it stays so: the service is not asked again and each later call
// returns true.
bool StopRequested(InstallSession& session) {
    if (!session.stopped && session.services.stop_requested && session.services.stop_requested())
        session.stopped = true;
    return session.stopped;
}

// A session stopped earlier returns false without asking the service. With no service set, nothing
// can object and the writing begins.
bool BeginWriting(InstallSession& session) {
    if (!session.stopped && session.services.begin_writing && !session.services.begin_writing())
        session.stopped = true;
    return !session.stopped;
}

// Without a window (tests, benchmarks) the program's own file is the one the
// system reports.
std::string RunningProgramPath(const InstallSession& session) {
    if (session.services.exe_name) return session.services.exe_name();
    return platform::running_program_path();
}

SystemError SystemReason() { return SystemReason(platform::last_error()); }

SystemError SystemReason(int error) {
    const std::string text = platform::error_words(error);
    // The fallback keeps a message such as "cannot read X: " from ending at its colon when the
    // system has no words for the number.
    return {error, text.empty() ? "unknown error" : text};
}

std::string WithCommas(uint64_t value) {
    const std::string digits = std::to_string(value);
    std::string text;
    for (size_t i = 0; i < digits.size(); ++i) {
        // A comma goes in where the digits left are a multiple of three: for 48195, at i = 2 three
        // remain, which gives "48,195". The test i > 0 keeps 195 from becoming ",195".
        if (i > 0 && (digits.size() - i) % 3 == 0) text += ',';
        text += digits[i];
    }
    return text;
}

namespace {

std::string two_digits(unsigned value) {
    std::string digits = std::to_string(value);
    if (digits.size() < 2) digits.insert(digits.begin(), '0');
    return digits;
}

}  // namespace

// Flooring to days gives midnight UTC, and what remains is the time of day. Fractions of a second
// are dropped, not rounded: 10:54:31.9 gives 31. Month, day and times are padded to two digits,
// without which the names would not sort by time.
std::string UtcTimeName(std::chrono::system_clock::time_point now, bool for_name) {
    using namespace std::chrono;
    const auto day = floor<days>(now);
    const year_month_day date{day};
    const hh_mm_ss time{floor<seconds>(now - day)};
    const char separator = for_name ? '-' : ':';
    return std::to_string(static_cast<int>(date.year())) + "-" + two_digits(static_cast<unsigned>(date.month())) +
           "-" + two_digits(static_cast<unsigned>(date.day())) + "T" +
           two_digits(static_cast<unsigned>(time.hours().count())) + separator +
           two_digits(static_cast<unsigned>(time.minutes().count())) + separator +
           two_digits(static_cast<unsigned>(time.seconds().count())) + "Z";
}


}  // namespace installer

// The reference points into the session: it must not outlive it, and its text changes with the
// next Report or ClearFailure.
const std::string& InstallFailureReason(const installer::InstallSession& session) { return session.failure_reason; }
