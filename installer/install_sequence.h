// The install sequence, once, for every front end: the window, the headless
// mode, the tests and the benchmark all run RunInstall.  It holds the steps in
// their order, the line that names the disk before the first write, the log,
// and the result; whoever shows the install watches it through an observer.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "installer/install_failure.h"
#include "installer/install_session.h"

namespace installer {

// The sequence runs eight steps, PrepareSectorZero to CheckInstall.
inline constexpr int kInstallStepCount = 8;

// What a front end sees of a running install.  Every call comes from the
// thread that runs RunInstall, between two of its disk operations.
class InstallObserver {
public:
    virtual ~InstallObserver() = default;
    // The disk the install will change, named before anything is written;
    // false ends the install there, with nothing written.
    virtual bool ConfirmDisk(const std::string& /*identity*/) { return true; }
    virtual void StepStarted(InstallStep) {}
    // During the long transfers: `done` of `total` units of the step's work.
    virtual void StepProgress(InstallStep, uint64_t /*done*/, uint64_t /*total*/) {}
    virtual void StepEnded(InstallStep, bool /*succeeded*/) {}
    // Whether the install is asked to stop.  Asked only while stopping
    // leaves the iPod as it was: between the steps before the first write and
    // between the backup's chunks; a true there ends the install, which takes
    // away what it made (the temporary files, an unfinished backup).
    virtual bool StopRequested() { return false; }
    // Just before the install's first write to the iPod: false ends it there
    // as a stop; after a true, StopRequested is no longer asked.
    virtual bool BeginWriting() { return true; }
};

// What RunInstall is asked to do.
struct InstallRequest {
    int root_image_kind = 0;  // 1 writes the second image (the Japanese build), else 0
};

struct InstallResult {
    enum class Outcome { installed, declined, stopped, failed };
    Outcome outcome = Outcome::failed;
    // How it failed, and the same in words for the user (DescribeFailure);
    // a declined install names the confirmation it lacked, a stopped one
    // says it was stopped before the first write (StoppedReason).
    std::optional<InstallFailure> failure;
    std::string reason;
    // The install's log, empty when none could be kept.
    std::string log_path;

    bool installed() const { return outcome == Outcome::installed; }
    // Nothing of the iPod was changed.
    bool NothingWritten() const { return !failure || failure->ipod.NothingWritten(); }
};

// "stopped before the first write; nothing was written"
const char* StoppedReason();

// Runs the install on the iPod that FindIpod found (session.drive), with the
// temporary file set MakeTempFileNames made (and the session's payload set,
// when it has one), and deletes that set and the payload set's copies on
// every way out.  The
// first step that fails ends the sequence, so nothing is written after it.
InstallResult RunInstall(InstallSession& session, const InstallRequest& request, InstallObserver& observer);

}  // namespace installer
