// The built quorbel-installer in its headless mode (--cli), as a script or a
// remote shell runs it: without a display, on simulated iPods and a loop
// device.  --help and --version need no display; --cli --yes leaves the same
// bytes as the window's install; every exit status says how the run ended.
#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "tests/support/disk_bytes.h"
#include "tests/support/loop_device.h"
#include "tests/support/run_program.h"
#include "tests/support/simulated_ipod.h"
#include "tests/support/temp_dir.h"
#include "tests/window/background_program.h"
#include "tests/window/finished_disk.h"

using namespace windowtest;
using namespace std::chrono_literals;

namespace {

constexpr uint64_t kIpodBytes = 240ull << 20;

std::string ReadAll(const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

std::string Said(const testsupport::ProgramResult& r) {
    return "exit " + std::to_string(r.exit_status) + "\n" + r.out + r.err;
}

class HeadlessProgram : public ::testing::Test {
protected:
    void SetUp() override {
        for (const char* folder : {"tmp", "data", "state"}) ASSERT_EQ(::mkdir(scratch_.file(folder).c_str(), 0700), 0);
    }

    // The installer with the arguments, no display of any kind, and the
    // test's own folders; `drives` is QUORBEL_DRIVES.
    testsupport::ProgramResult Run(const std::vector<std::string>& arguments, const std::string& drives,
                                   const std::vector<std::pair<std::string, std::string>>& more = {}) {
        std::vector<std::string> argv = {"env", "-u", "DISPLAY", "-u", "WAYLAND_DISPLAY", "-u", "QT_QPA_PLATFORM",
                                         "-u", "SUDO_UID", "-u", "PKEXEC_UID", testsupport::bin_path("quorbel-installer")};
        argv.insert(argv.end(), arguments.begin(), arguments.end());
        std::vector<std::pair<std::string, std::string>> env = {{"QUORBEL_DRIVES", drives},
                                                                {"TMPDIR", scratch_.file("tmp")},
                                                                {"XDG_DATA_HOME", scratch_.file("data")},
                                                                {"XDG_STATE_HOME", scratch_.file("state")}};
        env.insert(env.end(), more.begin(), more.end());
        return testsupport::run_program(argv, "", env);
    }

    std::string MakeIpod(const std::string& name) {
        const std::string image = scratch_.file(name);
        testsupport::build_simulated_video_ipod(image, kIpodBytes);
        return image;
    }

    testsupport::TempDir scratch_;
};

TEST_F(HeadlessProgram, HelpAndVersionNeedNoDisplay) {
    const testsupport::ProgramResult help = Run({"--help"}, "");
    EXPECT_EQ(help.exit_status, 0) << Said(help);
    for (const char* text : {"Usage: ", "quorbel-installer [options]", "--cli", "--yes", "--version",
                             "2 iPod is not found", "3 stopped before writing anything"})
        EXPECT_NE(help.out.find(text), std::string::npos) << text << " is missing from\n" << help.out;
    EXPECT_EQ(help.err, "");

    const testsupport::ProgramResult version = Run({"--version"}, "");
    EXPECT_EQ(version.exit_status, 0) << Said(version);
    EXPECT_EQ(version.out.substr(0, version.out.find('\n') + 1),
              "quorbel-installer " QUORBEL_TEST_PROJECT_VERSION "\n") << version.out;
    EXPECT_NE(version.out.find("\nLicense GPL-2.0-or-later: "), std::string::npos) << version.out;

    for (const std::vector<std::string>& wrong : std::vector<std::vector<std::string>>{{"--yes"}, {"--cli", "--no"}, {"disk"}}) {
        const testsupport::ProgramResult refused = Run(wrong, "");
        EXPECT_EQ(refused.exit_status, 64) << Said(refused);
        EXPECT_EQ(refused.err.rfind("quorbel-installer: ", 0), 0u) << Said(refused);
    }
}

// What the headless mode does where it must not write, and how it says so.
TEST_F(HeadlessProgram, EachEndHasItsStatusAndNothingIsWrittenBeforeTheAnswer) {
    const std::string ipod = MakeIpod("ipod.img");
    const std::string blank = scratch_.file("blank.img");
    testsupport::write_whole_file(blank, std::vector<uint8_t>(1 << 20, 0));
    const std::string before = testsupport::digest_of_range(ipod, 0, kIpodBytes);
    struct Case {
        const char* what;
        std::vector<std::string> arguments;
        std::string drives;
        int status;
        const char* said;
    } cases[] = {
        {"no iPod", {"--cli", "--yes"}, blank + "@2048", 2, "iPod is not found\n"},
        {"no terminal to ask on", {"--cli"}, ipod + "@2048", 3,
         "standard input is not a terminal, so nobody can confirm the change; give --yes"},
        {"refused by a check", {"--cli", "--yes"}, ipod + "@512", 3, "; nothing was written\nFailed In Installation\n"},
    };
    for (const Case& c : cases) {
        const testsupport::ProgramResult run = Run(c.arguments, c.drives);
        EXPECT_EQ(run.exit_status, c.status) << c.what << ": " << Said(run);
        EXPECT_NE(run.err.find(c.said), std::string::npos) << c.what << ": " << Said(run);
        EXPECT_EQ(testsupport::digest_of_range(ipod, 0, kIpodBytes), before) << c.what;
        ExpectNoTemporaryFiles(scratch_.file("tmp"));
    }
    // Where the disk is asked, it is named first.
    const testsupport::ProgramResult asked = Run({"--cli"}, ipod + "@2048");
    EXPECT_NE(asked.out.find("quorbel-installer: the disk to change is " + ipod + " ("), std::string::npos)
        << Said(asked);
}

// A failure after the first write: status 1, and the message says what the
// iPod holds now.  Every write of the patching tool fails.
TEST_F(HeadlessProgram, AFailureAfterWritingSaysWhatTheIpodHolds) {
    const std::string ipod = MakeIpod("ipod.img");
    const testsupport::ProgramResult run = Run({"--cli", "--yes"}, ipod + "@2048", {{"QUORBEL_FAULT_PLAN", "1/write:1+"}});
    EXPECT_EQ(run.exit_status, 1) << Said(run);
    EXPECT_NE(run.err.find("quorbel-installer: the patching tool failed ("), std::string::npos) << Said(run);
    EXPECT_NE(run.err.find("the iPod's new partition table (sector zero, with the Linux partition) was written; the "
                           "firmware directory read back shows no boot loader in image 0; the Linux partition was not "
                           "written: run the installer again to finish the install\nFailed In Installation\n"),
              std::string::npos)
        << Said(run);
    EXPECT_NE(run.out.find("quorbel-installer: step 3 of 5: RunPatcher"), std::string::npos) << Said(run);
    EXPECT_EQ(run.out.find("WriteRootImage"), std::string::npos) << Said(run);
    ExpectNoTemporaryFiles(scratch_.file("tmp"));
}

// The window's install (the program with its window, offscreen) on one copy,
// the headless one on a loop device over another: the same bytes.
TEST_F(HeadlessProgram, InstallsOntoALoopDeviceTheBytesTheWindowInstalls) {
    const std::string by_window = MakeIpod("window.img");
    const std::string headless = scratch_.file("headless.img");
    ASSERT_EQ(testsupport::run_program({"cp", "--sparse=always", by_window, headless}).exit_status, 0);
    const DataPartition data = DataPartitionOf(headless);

    const std::string log = scratch_.file("window-output.txt");
    {
        Child window({testsupport::bin_path("quorbel-installer")},
                     {{"QT_QPA_PLATFORM", "offscreen"}, {"QUORBEL_DRIVES", by_window + "@2048"},
                      {"TMPDIR", scratch_.file("tmp")}, {"XDG_DATA_HOME", scratch_.file("data")},
                      {"XDG_STATE_HOME", scratch_.file("state")}, {"SUDO_UID", ""}, {"PKEXEC_UID", ""}},
                     log);
        ASSERT_TRUE(window.started());
        const auto until = std::chrono::steady_clock::now() + 600s;
        while (ReadAll(log).find("The installation completed successfully\n") == std::string::npos) {
            ASSERT_TRUE(window.running()) << ReadAll(log);
            ASSERT_LT(std::chrono::steady_clock::now(), until) << ReadAll(log);
            std::this_thread::sleep_for(100ms);
        }
    }

    QUORBEL_REQUIRE_LOOP(loop, headless, 2048);
    const testsupport::ProgramResult run = Run({"--cli", "--yes"}, loop->path());
    ASSERT_EQ(run.exit_status, 0) << Said(run);
    for (const char* text : {"step 1 of 5: PrepareSectorZero", "step 2 of 5: WriteImageToDevice", "step 3 of 5: RunPatcher",
                             "step 4 of 5: DeleteTempFiles", "step 5 of 5: WriteRootImage", "WriteRootImage 50%",
                             "WriteRootImage 100%", "the log of this install is ", "The installation completed successfully\n"})
        EXPECT_NE(run.out.find(text), std::string::npos) << text << " is missing from\n" << Said(run);
    ASSERT_TRUE(loop->detach());

    EXPECT_EQ(testsupport::digest_of_range(headless, 0, kIpodBytes), testsupport::digest_of_range(by_window, 0, kIpodBytes))
        << "the headless install and the window's differ";
    ExpectFinishedDisk(headless, data, testsupport::bin_path("quorbel-installer"));
    ExpectNoTemporaryFiles(scratch_.file("tmp"));
}

}  // namespace
