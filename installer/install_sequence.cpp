#include "installer/install_sequence.h"

#include <chrono>
#include <cstdio>
#include <functional>

#include "installer/device_io.h"
#include "installer/install_ends.h"
#include "installer/engine_internal.h"
#include "installer/install_log.h"
#include "installer/install_steps.h"
#include "installer/payload_set.h"
#include "installer/backup_retention.h"

namespace installer {
namespace {

const char kStoppedReason[] = "stopped before the first write; nothing was written";

// One run of the sequence: the session it works on, what it was asked, who
// watches, and the log it keeps.
class Sequence {
public:
    Sequence(InstallSession& session, const InstallRequest& request, InstallObserver& observer, const IpodDrive& ipod)
        : session_(session), request_(request), observer_(observer), ipod_(ipod) {}

    InstallResult Run();

private:
    bool ConfirmDisk();
    void StartLog();
    bool ClaimDisk(platform::DiskClaim& claim);
    bool RunSteps();
    bool Step(InstallStep step, const std::function<int()>& run);
    void EndLog(const InstallResult& result);

    InstallSession& session_;
    const InstallRequest& request_;
    InstallObserver& observer_;
    const IpodDrive ipod_;  // the drive discovery found, which every step takes
    InstallStep current_ = InstallStep::PrepareSectorZero;
    InstallLog log_;
    std::string identity_;
};

// "the payload set /x/set (bootloader.bin SHA-256 ..., rootfs.img SHA-256 ...)"
std::string set_words(const PayloadSet& set) {
    return "the payload set " + set.folder + " (" + kSetLoaderName + " SHA-256 " + set.loader_digest + ", " +
           kSetRootImageName + " SHA-256 " + set.root_digest + ")";
}

// Before the first write: which disk this is and what goes onto it, for
// whoever watches, and whether they want it changed.
bool Sequence::ConfirmDisk() {
    identity_ = DiskIdentity(ipod_);
    std::printf("quorbel-installer: the disk to change is %s\n", identity_.c_str());
    if (session_.payload_set)
        std::printf("quorbel-installer: it gets %s\n", set_words(*session_.payload_set).c_str());
    std::fflush(stdout);
    return observer_.ConfirmDisk(identity_);
}

// Every install leaves a log; one that cannot be made is said, and the
// install goes on.
void Sequence::StartLog() {
    if (!log_.open()) {
        std::fprintf(stderr, "quorbel-installer: no log is kept of this install: %s\n", log_.problem().c_str());
        std::fflush(stderr);
    }
    log_.line("disk: " + identity_ + ", drive number " + std::to_string(ipod_.number));
    if (session_.payload_set) log_.line("payloads: " + set_words(*session_.payload_set));
}

bool Sequence::Step(InstallStep step, const std::function<int()>& run) {
    current_ = step;
    observer_.StepStarted(step);
    const auto started = std::chrono::steady_clock::now();
    const bool succeeded = run() == 1;
    const std::string reason = succeeded ? "" : session_.stopped ? kStoppedReason : InstallFailureReason(session_);
    log_.step(StepName(step), succeeded, std::chrono::steady_clock::now() - started, reason);
    if (!succeeded && session_.failure) log_.line("failure: " + FailureKindWords(*session_.failure));
    observer_.StepEnded(step, succeeded);
    return succeeded;
}

// The iPod's claim, held around every step: no other writer of ours can
// change the iPod between them.  A refusal writes nothing.
bool Sequence::ClaimDisk(platform::DiskClaim& claim) {
    const Outcome why = ClaimDrive(session_, ipod_, claim);
    if (why.empty()) return true;
    Report(session_, InstallStep::PrepareSectorZero, why);
    log_.line("claim of the iPod refused: " + InstallFailureReason(session_));
    if (session_.failure) log_.line("failure: " + FailureKindWords(*session_.failure));
    return false;
}

// From the new sector zero to the root image.  The first step that fails
// ends the sequence, so nothing is written after it; sector zero in
// particular is written only when the iPod's own sector zero was read and
// spliced.
bool Sequence::RunSteps() {
    // Until the first write a request to stop ends the sequence between two
    // steps (and the backup between two of its chunks).
    if (StopRequested(session_) ||
        !Step(InstallStep::PrepareSectorZero, [&] { return PrepareSectorZero(session_, ipod_); }))
        return false;
    if (StopRequested(session_) ||
        !Step(InstallStep::FinishImageMove, [&] { return FinishImageMove(session_, ipod_); }))
        return false;
    if (StopRequested(session_)) return false;
    const bool backed_up =
        Step(InstallStep::BackUpSystemArea, [&] { return BackUpSystemArea(session_, ipod_); });
    if (!session_.backup_folder.empty())
        log_.line("Backup of the iPod's system area saved to " + session_.backup_folder);
    if (!backed_up || !BeginWriting(session_)) return false;
    if (!Step(InstallStep::WriteImageToDevice, [&] { return WriteImageToDevice(session_, ipod_); }))
        return false;
    const bool patched = Step(InstallStep::RunPatcher, [&] { return RunPatcher(session_, ipod_); });
    LogPatcherOutput(log_, session_);
    if (!patched) return false;
    // The long write that follows needs none of the temporary files.
    Step(InstallStep::DeleteTempFiles, [&] {
        DeleteTempFiles(session_);
        return 1;
    });
    if (!Step(InstallStep::WriteRootImage,
              [&] { return WriteRootImage(session_, request_.root_image_kind, ipod_); }))
        return false;
    if (!Step(InstallStep::CheckInstall,
              [&] { return CheckInstall(session_, request_.root_image_kind, ipod_); }))
        return false;
    // Only a successful install lets old backups go; what went is said and logged.
    for (const std::string& line : PruneBackups(session_)) log_.line(line);
    return true;
}

// The result in the log, and where the log is on standard output.
void Sequence::EndLog(const InstallResult& result) {
    if (result.installed())
        log_.line(std::string("result: ") + CompletedText());
    else
        log_.line((result.outcome == InstallResult::Outcome::stopped ? "result: " : "result: failed: ") + result.reason);
    const std::string path = log_.path();
    const bool kept = log_.is_open();
    log_.close();
    if (!kept) return;
    std::printf("quorbel-installer: the log of this install is %s\n", path.c_str());
    std::fflush(stdout);
}

InstallResult Sequence::Run() {
    InstallResult result;
    // The transfers' progress reaches the observer, as the step it belongs to.
    const std::function<void(uint64_t, uint64_t)> saved_progress = session_.services.progress;
    session_.services.progress = [this](uint64_t done, uint64_t total) {
        observer_.StepProgress(current_, done, total);
    };
    session_.services.stop_requested = [this] { return observer_.StopRequested(); };
    session_.services.begin_writing = [this] { return observer_.BeginWriting(); };
    if (!ConfirmDisk()) {
        result.outcome = InstallResult::Outcome::declined;
        result.reason = "the change of the disk was not confirmed; nothing was written";
    } else {
        StartLog();
        platform::DiskClaim claim;
        const bool installed = ClaimDisk(claim) && RunSteps();
        session_.claim = nullptr;
        result.outcome = installed ? InstallResult::Outcome::installed : InstallResult::Outcome::failed;
        if (session_.stopped) {
            result.outcome = InstallResult::Outcome::stopped;
            result.reason = kStoppedReason;
        } else if (!installed) {
            result.failure = session_.failure;
            result.reason = InstallFailureReason(session_);
        }
        result.log_path = log_.is_open() ? log_.path() : std::string();
        EndLog(result);
    }
    DeleteTempFiles(session_);
    // The set's copies are temporary files of this run too.
    session_.payload_set.reset();
    session_.services.progress = saved_progress;
    session_.services.stop_requested = nullptr;
    session_.services.begin_writing = nullptr;
    return result;
}

}  // namespace

const char* StoppedReason() { return kStoppedReason; }

InstallResult RunInstall(InstallSession& session, const InstallRequest& request, InstallObserver& observer) {
    if (!session.drive) {
        InstallResult result;
        Report(session, InstallStep::PrepareSectorZero, "no iPod was found to install onto");
        result.failure = session.failure;
        result.reason = InstallFailureReason(session);
        DeleteTempFiles(session);
        return result;
    }
    return Sequence(session, request, observer, *session.drive).Run();
}

}  // namespace installer
