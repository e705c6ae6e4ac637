#include "installer/headless/headless_install.h"

#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>

#include "installer/build_config.h"
#include "installer/headless/step_marks.h"
#include "installer/install_ends.h"
#include "installer/install_sequence.h"
#include "installer/install_steps.h"
#include "installer/payload_set.h"
#include "platform/console.h"

namespace installer {
namespace {

// What each step does, for the person watching.
const char* StepWork(InstallStep step) {
    switch (step) {
        case InstallStep::MakeTempFileNames: return "making the temporary files";
        case InstallStep::PrepareSectorZero: return "checking the iPod and preparing its new sector zero";
        case InstallStep::BackUpSystemArea: return "backing up the iPod's system area";
        case InstallStep::WriteImageToDevice: return "writing the iPod's new partition table";
        case InstallStep::RunPatcher: return "adding the boot loader to the firmware partition";
        case InstallStep::DeleteTempFiles: return "deleting the temporary files";
        case InstallStep::WriteRootImage: return "writing the root file system into the Linux partition";
        case InstallStep::FinishImageMove: return "looking for an image move an earlier run left unfinished";
        case InstallStep::CheckInstall: return "reading the iPod back and checking the whole result";
    }
    return "";
}

bool is_yes(std::string answer) {
    for (char& c : answer) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return answer == "y" || answer == "yes";
}

// A line per step, a line per tenth of the long transfers, the question
// before the first write, and the requests to end: taken at once at the
// question, then at the install's safe points, refused from its first write.
class ConsoleProgress : public InstallObserver {
public:
    ConsoleProgress(bool assume_yes, platform::EndRequests& end_requests)
        : assume_yes_(assume_yes), end_requests_(end_requests) {}

    bool ConfirmDisk(const std::string& identity) override {
        const bool confirmed = Confirm(identity);
        // The steps make and use files of their own: a request from here on
        // waits for a point where they can be taken away.
        if (confirmed) end_requests_.defer();
        return confirmed;
    }

    bool StopRequested() override { return end_requests_.requested(); }

    bool BeginWriting() override {
        return end_requests_.refuse_from_here([said = false]() mutable {
            if (said) return;
            said = true;
            std::fprintf(stderr, "quorbel-installer: the install cannot be stopped now without leaving the iPod "
                                 "half-changed, so it goes on to its end\n");
            std::fflush(stderr);
        });
    }

    void StepStarted(InstallStep step) override {
        MarkStep(StepName(step));
        ++number_;
        tenths_ = 0;
        std::printf("quorbel-installer: step %d of %d: %s (%s)\n", number_, kInstallStepCount, StepName(step),
                    StepWork(step));
        std::fflush(stdout);
    }

    void StepProgress(InstallStep step, uint64_t done, uint64_t total) override {
        if (total == 0) return;
        const uint64_t tenths = done * 10 / total;
        if (tenths <= tenths_) return;
        tenths_ = tenths;
        std::printf("quorbel-installer: %s %llu%%\n", StepName(step), static_cast<unsigned long long>(tenths * 10));
        std::fflush(stdout);
    }

private:
    bool Confirm(const std::string& identity) {
        if (assume_yes_) return true;
        if (!platform::input_is_terminal()) {
            std::fprintf(stderr, "quorbel-installer: standard input is not a terminal, so nobody can confirm the "
                                 "change; give --yes to install without asking\n");
            std::fflush(stderr);
            return false;
        }
        // The question goes to the terminal the answer comes from, not to
        // standard output, which may go to a file; the disk was named on
        // standard output, so the terminal is told it too when that is
        // elsewhere.
        std::string question;
        if (!platform::output_is_terminal() && !identity.empty())
            question = "quorbel-installer: the disk to change is " + identity + "\n";
        question += "The music stays; sector zero, the firmware partition and the Linux partition of this disk "
                    "are rewritten.\nInstall onto it? Type \"yes\" to go on: ";
        platform::ask_on_terminal(question);
        std::string answer;
        return platform::read_input_line(answer) && is_yes(answer);
    }

    bool assume_yes_;
    platform::EndRequests& end_requests_;
    int number_ = 0;
    uint64_t tenths_ = 0;
};

int not_found(const InstallSession& session) {
    MarkStep("end");
    SayNotFound(session);
    return kIpodNotFound;
}

// The step that failed has said why, with what the iPod holds now.
int failed(InstallSession& session, bool nothing_written) {
    DeleteTempFiles(session);
    MarkStep("end");
    SayFailed();
    return nothing_written ? kNothingWritten : kFailedAfterWriting;
}

}  // namespace

int RunHeadless(bool assume_yes, const std::string& payload_folder) {
    InstallSession session;
    // Until the iPod may be written, a request to end (Ctrl+C at the
    // question, the terminal closing) takes the temporary files and the
    // payload set's copies away and ends with nothing written.  The files are
    // made under the lock it takes.
    std::mutex temp_files;
    platform::EndRequests end_requests([&session, &temp_files] {
        std::lock_guard<std::mutex> lock(temp_files);
        DeleteTempFiles(session);
        if (session.payload_set) RemovePayloadCopies(*session.payload_set);
        std::fprintf(stderr, "quorbel-installer: %s\n", StoppedReason());
        std::fflush(stderr);
        std::_Exit(kNothingWritten);
    });
    // The set is read and checked before anything else, without an iPod.
    if (!payload_folder.empty()) {
        std::lock_guard<std::mutex> lock(temp_files);
        if (Outcome why = LoadPayloadSet(payload_folder, session.payload_set); !why.empty()) {
            Report(session, InstallStep::PrepareSectorZero, why);
            return failed(session, true);
        }
    }
    MarkStep("FindIpod");
    const int drive = FindIpod(session);
    if (drive < 0) return not_found(session);
    MarkStep("MakeTempFileNames");
    {
        std::lock_guard<std::mutex> lock(temp_files);
        if (!MakeTempFileNames(session)) return failed(session, true);
    }

    ConsoleProgress progress(assume_yes, end_requests);
    const InstallResult result = RunInstall(session, {UseJapanese ? 1 : 0}, progress);
    if (result.outcome == InstallResult::Outcome::declined || result.outcome == InstallResult::Outcome::stopped) {
        MarkStep("end");
        std::fprintf(stderr, "quorbel-installer: %s\n", result.reason.c_str());
        return kNothingWritten;
    }
    if (!result.installed()) {
        // The reason is on standard error already; the internals only in brackets.
        if (result.failure) {
            std::printf("quorbel-installer: the install on %s stopped %s\n", session.drive->name.c_str(),
                        FailureBrackets(*result.failure).c_str());
            std::fflush(stdout);
        }
        return failed(session, result.NothingWritten());
    }
    MarkStep("end");
    SayCompleted();
    return kInstalled;
}

}  // namespace installer
