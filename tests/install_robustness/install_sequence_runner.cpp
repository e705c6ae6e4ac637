// The install as the window runs it, without the window: FormCreate's
// discovery and temporary names, then the install sequence (RunInstall), the
// same one the window runs, ending the way the window does after a failure
// ("Failed In Installation" on standard error).  It carries the root image
// behind its own program image, as the installer does, and starts the
// carried skarpel as the installer's child.
//
// For the robustness tests it also says where it is: before each step it
// prints "[STEP] <name>" and the fault plan's counts so far, flushed at once,
// so that a test can tell which step an operation belonged to even when the
// process is killed in the middle of it.
//
// Exit status: 0 after a complete install, 1 after a failed step, 2 when no
// iPod was found.
#include <cstdio>
#include <string>

#include "installer/build_config.h"
#include "installer/headless/step_marks.h"
#include "installer/install_sequence.h"
#include "installer/install_steps.h"

namespace {

struct StepMarks : installer::InstallObserver {
    void StepStarted(installer::InstallStep step) override { installer::MarkStep(installer::StepName(step)); }
};

int failed(installer::InstallSession& session) {
    DeleteTempFiles(session);
    installer::MarkStep("end");
    std::fprintf(stderr, "Failed In Installation\n");
    return 1;
}

}  // namespace

int main() {
    installer::InstallSession session;
    installer::MarkStep("FindIpod");
    const int drive = FindIpod(session);
    if (drive < 0) {
        installer::MarkStep("end");
        if (!IpodNotFoundReason(session).empty())
            std::fprintf(stderr, "quorbel-installer: %s\n", IpodNotFoundReason(session).c_str());
        std::fprintf(stderr, "iPod is not found\n");
        return 2;
    }
    installer::MarkStep("MakeTempFileNames");
    if (!MakeTempFileNames(session)) return failed(session);
    StepMarks marks;
    const installer::InstallResult result =
        installer::RunInstall(session, {std::to_string(drive), UseJapanese ? 1 : 0}, marks);
    if (!result.installed()) return failed(session);
    installer::MarkStep("end");
    std::printf("The installation completed successfully\n");
    return 0;
}
