// Program entry.  The command line is read first, without a display: --help
// and --version are answered at once, and --cli runs the install without a
// window (installer/headless).  Otherwise the window is made and the message
// loop runs inside one guard; whatever escapes is shown, and the window's
// exit code is 0 in every case.
#include <cstdio>

#include "installer/headless/check_mode.h"
#include "installer/headless/headless_install.h"
#include "installer/install_steps.h"
#include "installer/window/Unit1.h"
#include "patcher/licence_notice.h"
#include "platform/console.h"
#include "platform/disk_service.h"
#include "platform/temp_folder.h"
#include "platform/vcl/command_line.h"

#ifndef QUORBEL_VERSION
#define QUORBEL_VERSION "(unversioned)"
#endif

using namespace vcl;

namespace {

const char kDescription[] =
    "Puts a Linux system onto an iPod 5.5G in disk mode: a new partition table, a boot loader in the firmware\n"
    "partition and a root file system in a new Linux partition; the music stays.  The boot loader and the root\n"
    "file system come from a payload set (--payloads DIR: a folder holding bootloader.bin, rootfs.img and\n"
    "SHA256SUMS), else from the stand-ins this installer carries.  Without options it opens its window; a folder\n"
    "given as the only argument is a payload set for the window.\n"
    "\n"
    "Without a display the window cannot open: the installer says so and ends with status 1.\n"
    "\n"
    "Exit statuses of --cli: 0 installed; 1 failed after writing to the iPod (the message says what the iPod\n"
    "holds now); 2 iPod is not found; 3 stopped before writing anything (not confirmed, or refused, the payload\n"
    "set too); 64 the command line was not understood.\n"
    "\n"
    "Exit statuses of --check: 0 installed by this program (or with the payload set given) and intact, its root\n"
    "file system possibly in use since; 1 the iPod could not be read; 2 iPod is not found; 3 the payload set was\n"
    "refused; 4 as it came (nothing of this program on it); 5 installed with other payloads; 6 partly\n"
    "installed; 7 an image move was left unfinished; 8 a layout this program does not know; 64 the command\n"
    "line was not understood.\n"
    "\n"
    "Exit statuses of --check-payloads: 0 the set can be installed; 3 it is refused (the reason on standard\n"
    "error); 64 the command line was not understood.";

// Without a display the toolkit would end the program in an abort of its
// own; the person is told instead what to run.
constexpr int kNoDisplay = 1;

int RunWindow() {
    if (!Application->DisplayAvailable()) {
        std::fprintf(stderr, "quorbel-installer: the window needs a display and none can be reached; "
                             "\"quorbel-installer --cli\" installs without one\n");
        return kNoDisplay;
    }
    try {
        Application->Initialize();
        Application->CreateForm(Form1);
        Application->Run();
    } catch (Exception& exception) {
        Application->ShowException(&exception);
    } catch (...) {
        try {
            throw Exception("");
        } catch (Exception& exception) {
            Application->ShowException(&exception);
        }
    }
    // A window closed through its close box before the install leaves the
    // temporary file set behind; nothing of this run needs it any more.
    if (Form1) DeleteTempFiles(Form1->Session);
    Application->Finalize();
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    // A reader of the output that goes away (`--cli | head`) never stops an
    // install half-way: the lines it misses are lost, the install and its log
    // go on.
    platform::keep_going_without_readers();
    const TCommandLine line = ParseCommandLine(
        argc, argv, kDescription, QUORBEL_VERSION,
        {{"cli", "Installs without a window, with a line of progress per step.", ""},
         {"yes", "With --cli: changes the disk without asking (needed when standard input is no terminal).", ""},
         {"check", "Says what the iPod holds, part by part, and which way back applies; writes nothing.", ""},
         {"payloads", "Installs (or with --check, compares with) the payload set in folder DIR instead of the "
                      "carried payloads.", "DIR"},
         {"check-payloads", "Checks the payload set in folder DIR as an install would and says what it holds; "
                            "needs no iPod.", "DIR"}});
    if (line.Action != TCommandLine::TAction::run || line.IsSet("cli") || line.IsSet("check") ||
        line.IsSet("check-payloads"))
        platform::use_parent_console();
    switch (line.Action) {
        case TCommandLine::TAction::help:
            std::fputs(line.Text.c_str(), stdout);
            return 0;
        case TCommandLine::TAction::version:
            std::fputs(line.Text.c_str(), stdout);
            std::fputs(quorbel::kLicenceNotice, stdout);
            return 0;
        case TCommandLine::TAction::error:
            std::fprintf(stderr, "quorbel-installer: %s", line.Text.c_str());
            return installer::kUsageError;
        case TCommandLine::TAction::run:
            break;
    }
    if (line.IsSet("yes") && !line.IsSet("cli")) {
        std::fprintf(stderr, "quorbel-installer: --yes goes with --cli\n");
        return installer::kUsageError;
    }
    if (line.IsSet("check") && line.IsSet("cli")) {
        std::fprintf(stderr, "quorbel-installer: --check goes alone\n");
        return installer::kUsageError;
    }
    if (line.IsSet("check-payloads") && line.Given.size() > 1) {
        std::fprintf(stderr, "quorbel-installer: --check-payloads goes alone\n");
        return installer::kUsageError;
    }
    // A folder as the only argument: dropped onto the program, or handed by
    // the desktop's file manager.
    std::string payload_folder = line.Value("payloads");
    if (!line.Arguments.empty()) {
        const std::string& argument = line.Arguments.front();
        if (argc != 2 || !platform::folder_identity(argument)) {
            std::fprintf(stderr, "quorbel-installer: Unexpected argument '%s': the only argument may be a payload "
                                 "set's folder.\n", argument.c_str());
            return installer::kUsageError;
        }
        payload_folder = argument;
    }
    if (line.IsSet("payloads") && payload_folder.empty()) {
        std::fprintf(stderr, "quorbel-installer: --payloads needs a folder\n");
        return installer::kUsageError;
    }
    if (line.IsSet("check-payloads")) return installer::RunCheckPayloads(line.Value("check-payloads"));
    // Run as an ordinary user, the disks are asked of the system's disk
    // service, which lets the system's policy decide (on a desktop, by
    // asking for the administrator's password).  As root it is not needed.
    platform::use_disk_service(platform::system_disk_service());
    if (line.IsSet("cli")) return installer::RunHeadless(line.IsSet("yes"), payload_folder);
    if (line.IsSet("check")) return installer::RunCheck(payload_folder);
    PayloadFolder = payload_folder;
    return RunWindow();
}
