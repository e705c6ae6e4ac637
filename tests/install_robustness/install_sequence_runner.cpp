// The install as the window runs it, without the window: FormCreate's
// discovery and temporary names, then the install's steps (sector zero
// prepared and written, the patching tool, the root image) in their order,
// ending at the first step that fails the way the window does (the
// temporary files deleted, "Failed In Installation" on standard error).
// It carries the root image behind its own program image, as the installer
// does, and starts the carried skarpel as the installer's child.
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
#include "installer/install_steps.h"
#include "installer/system_area_backup.h"
#include "platform/fault_plan.h"

namespace {

void mark(const char* step) {
    const platform::FaultCounts counts = platform::fault_counts();
    std::printf("[STEP] %s", step);
    for (int i = 0; i < platform::kFaultOpCount; ++i) {
        const auto op = static_cast<platform::FaultOp>(i);
        std::printf(" %s=%lld", platform::fault_op_name(op), static_cast<long long>(counts[op]));
    }
    std::printf("\n");
    std::fflush(stdout);
}

int failed(installer::InstallSession& session) {
    DeleteTempFiles(session);
    mark("end");
    std::fprintf(stderr, "Failed In Installation\n");
    return 1;
}

}  // namespace

int main() {
    installer::InstallSession session;
    mark("FindIpod");
    const int drive = FindIpod(session);
    if (drive < 0) {
        mark("end");
        if (!IpodNotFoundReason(session).empty())
            std::fprintf(stderr, "quorbel-installer: %s\n", IpodNotFoundReason(session).c_str());
        std::fprintf(stderr, "iPod is not found\n");
        return 2;
    }
    const std::string driveNumber = std::to_string(drive);
    const std::string devicePath = "\\\\.\\PHYSICALDRIVE" + driveNumber;
    mark("MakeTempFileNames");
    if (!MakeTempFileNames(session)) return failed(session);
    mark("PrepareSectorZero");
    if (!PrepareSectorZero(session, devicePath)) return failed(session);
    mark("WriteImageToDevice");
    if (!WriteImageToDevice(session, 0, devicePath)) return failed(session);
    mark("RunPatcher");
    if (!RunPatcher(session, driveNumber)) return failed(session);
    mark("DeleteTempFiles");
    DeleteTempFiles(session);
    mark("WriteRootImage");
    if (!WriteRootImage(session, UseJapanese ? 1 : 0, devicePath)) return failed(session);
    installer::PruneBackups(session);
    mark("end");
    std::printf("The installation completed successfully\n");
    return 0;
}
