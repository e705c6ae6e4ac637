// What the engine's files share among themselves and do not show the window.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "installer/install_failure.h"
#include "installer/install_session.h"

namespace installer {

// The system's error where a platform call failed: its number and its words
// (SystemReason gives it).
struct SystemError {
    int number = 0;
    std::string text;
};

// The result of an inner step: empty for success, else what failed, in
// words for the user, and the system's error when a failed platform call is
// the cause.  The error travels with the words from where the call failed:
// words joined to a SystemError take its number, and wrapping the words in
// more words keeps it.  What the iPod then holds is the step's to add, as a
// value (InstallFailure).
class Outcome {
public:
    Outcome() = default;
    Outcome(std::string words, int system_error = 0) : words_(std::move(words)), system_error_(system_error) {}
    Outcome(const char* words) : words_(words) {}

    bool empty() const { return words_.empty(); }
    const std::string& words() const { return words_; }
    // The system's error number, 0 when no platform call's failure is the cause.
    int system_error() const { return system_error_; }
    Outcome& operator+=(const std::string& more) {
        words_ += more;
        return *this;
    }

private:
    std::string words_;
    int system_error_ = 0;
};

// "cannot read X: " + SystemReason() is a failure of that system call.
inline Outcome operator+(const std::string& words, const SystemError& error) {
    return Outcome(words + error.text, error.number);
}
// Words around an inner reason keep its error.
inline Outcome operator+(const std::string& before, const Outcome& reason) {
    return Outcome(before + reason.words(), reason.system_error());
}
inline Outcome operator+(const Outcome& reason, const std::string& after) {
    return Outcome(reason.words() + after, reason.system_error());
}

// The failure of `step` whose words are `detail`, with the iPod as the
// session knows it.  A failure whose reason carries a system error is of the
// kind system_call, with that error; any other is a refusal.
InstallFailure FailureOf(const InstallSession& session, InstallStep step, const Outcome& detail);

// Ends a step a front end called: a failure is kept in the session and
// printed on standard error as "quorbel-installer: <its words>".  Returns the
// step's result, 1 or 0.
int Report(InstallSession& session, const std::optional<InstallFailure>& failure);
int Report(InstallSession& session, InstallStep step, const Outcome& detail);
// Forgets the previous step's failure; called as each step begins.
void ClearFailure(InstallSession& session);

// The end of a reason once something was written: the state of the iPod,
// then what to do about it.
std::string AfterWrites(const std::string& state);

// The window framework's services, through the session's seam.
void PumpMessages(const InstallSession& session);
void ReportProgress(const InstallSession& session, uint64_t done, uint64_t total);
std::string RunningProgramPath(const InstallSession& session);

// A request to stop the install, taken only where stopping leaves the iPod as
// it was: whether one came (the session is then stopped, and the step that
// asks ends there, taking away what it made, without a failure).
bool StopRequested(InstallSession& session);
// Said just before the install's first write to the iPod: false, with the
// session stopped, when a request to stop came up to here and nothing may be
// written; from a true on, the install goes on to its end.
bool BeginWriting(InstallSession& session);

// The last failed platform call's error on this thread, with the system's
// words for it, without a line end.
SystemError SystemReason();
// The same for an error a failed call returned.
SystemError SystemReason(int error);

// 48195 -> "48,195", the way the user reads sizes.
std::string WithCommas(uint64_t value);

// "2026-12-15T10-54-31Z": the time in UTC, which sorts by name and stays in
// order across a change of the clocks; for a name, without ":" so that every
// system takes it ("2026-12-15T10:54:31Z" when for_name is false).
std::string UtcTimeName(std::chrono::system_clock::time_point now, bool for_name);

// The log that receives the patching tool's output, inside the session's
// private folder; empty while there is none.
std::string PatcherLogPath(const InstallSession& session);

// The sector zero that PrepareSectorZero built and checked for a drive, or
// nullptr when it has not (yet) done so for this drive.
const uint8_t* PreparedSectorZero(const InstallSession& session, const IpodDrive& ipod);

// Whether the drive still carries the data partition that was spliced into
// `prepared`: a disk swapped in under the same drive number is refused.
class LockedDrive;
Outcome CheckSameDisk(LockedDrive& drive, const std::string& devicePath, const uint8_t* prepared);


}  // namespace installer

namespace installer {

// The inner forms of the steps, which other steps build on without printing
// twice: the same work, with the reason returned instead of reported.
Outcome WritePayload(InstallSession& session, PayloadKind kind);                       // payload_store.cpp
Outcome CopySectorZeroToBackup(InstallSession& session, const IpodDrive& ipod);  // raw_transfers.cpp
Outcome CheckPatcherStarts(InstallSession& session);                                     // patcher_launch.cpp
// Runs the patching tool on the drive with an action other than the boot
// loader's (its arguments after the drive, e.g. "--finish-move"), started as
// the boot loader's run is (the disk handed down the same way), and waits for
// it.  An error when it could not be run; else whether it succeeded and its
// words (exit status and error lines, in brackets).     patcher_launch.cpp
Outcome RunToolAction(InstallSession& session, const IpodDrive& ipod, const std::vector<std::string>& action,
                      bool& succeeded, std::string& words);

}  // namespace installer
