// What the engine's files share among themselves and do not show the window.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "installer/install_failure.h"
#include "installer/install_session.h"

namespace installer {

// The result of an inner step: empty for success, else what failed, in
// words for the user.  What the iPod then holds is the step's to add, as a
// value (InstallFailure).
using Outcome = std::string;

// The failure of `step` whose words are `detail`, with the iPod as the
// session knows it.  A failure whose words named a system error (through
// SystemReason) since the step began is of the kind system_call, with that
// error; any other is a refusal.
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

// The system's words for the last failed platform call, without a line end.
// The error is kept as the one the running step's failure names.
std::string SystemReason();

// 48195 -> "48,195", the way the user reads sizes.
std::string WithCommas(uint64_t value);

// "2026-12-15T10-54-31Z": the time in UTC, which sorts by name and stays in
// order across a change of the clocks; for a name, without ":" so that every
// system takes it ("2026-12-15T10:54:31Z" when for_name is false).
std::string UtcTimeName(std::chrono::system_clock::time_point now, bool for_name);

// The log that receives the patching tool's output, inside the session's
// private folder; empty while there is none.
std::string PatcherLogPath(const InstallSession& session);

// The sector zero that PrepareSectorZero built and checked for a device, or
// nullptr when it has not (yet) done so for this device path.
const uint8_t* PreparedSectorZero(const InstallSession& session, const std::string& devicePath);

// "\\.\PHYSICALDRIVE" followed by the drive number.
std::string DevicePathOf(const std::string& driveNumber);

}  // namespace installer

namespace installer {

// The inner forms of the steps, which other steps build on without printing
// twice: the same work, with the reason returned instead of reported.
Outcome WritePayload(InstallSession& session, PayloadKind kind);                       // payload_store.cpp
Outcome CopySectorZeroToBackup(InstallSession& session, const std::string& devicePath);  // raw_transfers.cpp
Outcome CheckPatcherStarts(InstallSession& session);                                     // patcher_launch.cpp
// Runs the patching tool on the drive with an action other than the boot
// loader's (its arguments after the drive, e.g. "--finish-move"), started as
// the boot loader's run is (the disk handed down the same way), and waits for
// it.  An error when it could not be run; else whether it succeeded and its
// words (exit status and error lines, in brackets).     patcher_launch.cpp
Outcome RunToolAction(InstallSession& session, const std::string& driveNumber, const std::vector<std::string>& action,
                      bool& succeeded, std::string& words);

}  // namespace installer
