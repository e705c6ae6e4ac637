// The built quorbel-installer as a user runs it: on an X display (Xvfb on a
// free display number), on a simulated iPod disk image, with Finish clicked
// through the X server (xdotool) once the installer says it is done.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "tests/support/disk_bytes.h"
#include "tests/support/run_program.h"
#include "tests/support/simulated_ipod.h"
#include "tests/support/temp_dir.h"
#include "tests/support/text_files.h"
#include "tests/window/background_program.h"
#include "tests/window/finished_disk.h"

// Drives the installer as a separate process, so the test sees only its log, exit status and disk
// image. It notes the data partition, starts the program, polls the log for the success line,
// clicks through the X server and waits for the exit. The disk and temporary folder are checked
// last, once the process has ended.
extern char** environ;

using namespace windowtest;
using namespace std::chrono_literals;

namespace {

using testsupport::read_text;

TEST(InstallerProgram, RunsOnADisplayAndFinishClickedWithTheMouseEndsIt) {
    // Locals are destroyed in reverse order, so the installer object goes before the scratch
    // folder and display it uses.
    VirtualDisplay display;
    if (display.name().empty()) GTEST_SKIP() << "Xvfb could not be started";
    testsupport::TempDir scratch;
    const std::string image = scratch.file("ipod.img");
    testsupport::build_simulated_video_ipod(image, 240ull << 20);
    // Taken before the installer starts, as the reference for the finished disk.
    const DataPartition data = DataPartitionOf(image);
    const std::string temp_folder = scratch.file("tmp");
    ASSERT_EQ(::mkdir(temp_folder.c_str(), 0700), 0);
    ASSERT_EQ(::mkdir(scratch.file("data").c_str(), 0700), 0);
    const std::string log = scratch.file("installer.log");
    const std::string program = testsupport::bin_path("quorbel-installer");

    Child installer({program}, {{"DISPLAY", display.name()}, {"QT_QPA_PLATFORM", "xcb"},
                                {"QUORBEL_DRIVES", image + "@2048"}, {"TMPDIR", temp_folder},
                                {"XDG_DATA_HOME", scratch.file("data")}, {"SUDO_UID", ""}, {"PKEXEC_UID", ""}},
                    log);
    ASSERT_TRUE(installer.started());
    const auto until = std::chrono::steady_clock::now() + 600s;
    while (read_text(log).find("The installation completed successfully\n") == std::string::npos) {
        // Checked on each pass, so an early exit fails at once with the log instead of using up
        // the 600 seconds.
        ASSERT_TRUE(installer.running()) << "the installer ended early:\n" << read_text(log);
        ASSERT_LT(std::chrono::steady_clock::now(), until) << read_text(log);
        std::this_thread::sleep_for(100ms);
    }

    const Environment on_display = {{"DISPLAY", display.name()}};
    // The name is a regular expression: the anchors demand the whole title and the escaped dot
    // matches only a dot. --sync waits until such a window exists.
    testsupport::ProgramResult search = testsupport::run_program(
        {"xdotool", "search", "--sync", "--name", "^Quorbel Installer for 5\\.5G$"}, "", {on_display.begin(), on_display.end()});
    ASSERT_EQ(search.exit_status, 0) << search.err;
    // xdotool prints one window id per line; the first is used, and without a newline the whole
    // output is.
    const std::string window = search.out.substr(0, search.out.find('\n'));
    // Finish's middle: left 240 + 89 / 2, top 56 + 25 / 2 in the client area.
    testsupport::ProgramResult click = testsupport::run_program(
        {"xdotool", "mousemove", "--window", window, "284", "68", "click", "1"}, "", {on_display.begin(), on_display.end()});
    ASSERT_EQ(click.exit_status, 0) << click.err;

    int status = 0;
    ASSERT_TRUE(installer.WaitFor(30s, status)) << "Finish did not end the program:\n" << read_text(log);
    // WEXITSTATUS has meaning only after a normal exit, so death by a signal must stop the test
    // here.
    ASSERT_TRUE(WIFEXITED(status)) << read_text(log);
    EXPECT_EQ(WEXITSTATUS(status), 0) << read_text(log);
    ExpectFinishedDisk(image, data, program);
    ExpectNoTemporaryFiles(temp_folder);
}

}  // namespace
