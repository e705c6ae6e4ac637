// The built quorbel-installer in its headless mode (--cli), as a script or a
// remote shell runs it: without a display, on simulated iPods and a loop
// device.  --help and --version need no display; --cli --yes leaves the same
// bytes as the window's install; every exit status says how the run ended.
// A reader of its output that goes away does not stop it, and it asks on the
// terminal the answer comes from, wherever its output goes.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include <cstring>

#include <gtest/gtest.h>

#include "tests/support/disk_bytes.h"
#include "tests/support/loop_device.h"
#include "tests/support/run_program.h"
#include "tests/support/simulated_ipod.h"
#include "tests/support/temp_dir.h"
#include "tests/support/text_files.h"
#include "tests/window/background_program.h"
#include "tests/window/finished_disk.h"

using namespace windowtest;
using namespace std::chrono_literals;

extern char** environ;

namespace {

using testsupport::read_text;

constexpr uint64_t kIpodBytes = 240ull << 20;

std::string Said(const testsupport::ProgramResult& r) {
    return "exit " + std::to_string(r.exit_status) + "\n" + r.out + r.err;
}

// A program started with its own descriptors: standard input, output and
// error are the ones given (the others closed in it), SIGPIPE at its
// default as a shell starts it, and the environment changed by `changes`
// (an empty value removes the variable).  Ended (SIGKILL) and reaped when it
// goes, if it is still there.
class Spawned {
public:
    Spawned(const std::vector<std::string>& argv, const std::vector<std::pair<std::string, std::string>>& changes,
            int in, int out, int err) {
        std::map<std::string, std::string> merged;
        for (char** entry = environ; *entry; ++entry) {
            const std::string text = *entry;
            const size_t eq = text.find('=');
            if (eq != std::string::npos) merged[text.substr(0, eq)] = text.substr(eq + 1);
        }
        for (const auto& [name, value] : changes) {
            if (value.empty()) merged.erase(name);
            else merged[name] = value;
        }
        std::vector<std::string> env_texts;
        for (const auto& [name, value] : merged) env_texts.push_back(name + "=" + value);
        pid_ = testsupport::spawn_with_descriptors(argv, env_texts, in, out, err);
    }
    ~Spawned() {
        if (pid_ <= 0 || reaped_) return;
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, &status_, 0);
    }
    Spawned(const Spawned&) = delete;
    Spawned& operator=(const Spawned&) = delete;

    bool started() const { return pid_ > 0; }
    pid_t pid() const { return pid_; }
    bool running() {
        if (!reaped_ && ::waitpid(pid_, &status_, WNOHANG) == pid_) reaped_ = true;
        return !reaped_;
    }
    // The wait status once it ended; false when the time was up first.
    bool WaitFor(std::chrono::milliseconds limit, int& status) {
        const auto until = std::chrono::steady_clock::now() + limit;
        while (running()) {
            if (std::chrono::steady_clock::now() >= until) return false;
            std::this_thread::sleep_for(20ms);
        }
        status = status_;
        return true;
    }
    void Kill() {
        if (running()) ::kill(pid_, SIGKILL);
    }

private:
    pid_t pid_ = -1;
    bool reaped_ = false;
    int status_ = 0;
};

// How a wait status reads in a message.
std::string StatusText(int status) {
    if (WIFEXITED(status)) return "exit " + std::to_string(WEXITSTATUS(status));
    if (WIFSIGNALED(status)) return "killed by signal " + std::to_string(WTERMSIG(status));
    return "status " + std::to_string(status);
}

// Reads from `fd` until `text` has come (true) or `limit` is up (false);
// what was read is added to `seen`.
bool ReadUntil(int fd, const std::string& text, std::chrono::milliseconds limit, std::string& seen) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (seen.find(text) == std::string::npos) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        pollfd wait{fd, POLLIN, 0};
        if (::poll(&wait, 1, static_cast<int>(left.count())) != 1) continue;
        char buffer[4096];
        const ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got <= 0) return false;
        seen.append(buffer, static_cast<size_t>(got));
    }
    return true;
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

    // The environment of Run, for a program started by Spawned.
    std::vector<std::pair<std::string, std::string>> Environment(const std::string& drives) {
        return {{"DISPLAY", ""},          {"WAYLAND_DISPLAY", ""},
                {"QT_QPA_PLATFORM", ""},  {"SUDO_UID", ""},
                {"PKEXEC_UID", ""},       {"QUORBEL_DRIVES", drives},
                {"TMPDIR", scratch_.file("tmp")}, {"XDG_DATA_HOME", scratch_.file("data")},
                {"XDG_STATE_HOME", scratch_.file("state")}};
    }

    // The one install log in the state folder (emptied by ForgetLogs).
    std::string TheLog() {
        std::string text;
        const std::filesystem::path folder = std::filesystem::path(scratch_.file("state")) / "quorbel";
        if (std::filesystem::exists(folder))
            for (const auto& entry : std::filesystem::directory_iterator(folder)) text += read_text(entry.path().string());
        return text;
    }
    void ForgetLogs() { std::filesystem::remove_all(std::filesystem::path(scratch_.file("state")) / "quorbel"); }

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

// The window without a display, or with one that does not answer: one line
// that names --cli, status 1, and no abort in the toolkit.
TEST_F(HeadlessProgram, TheWindowWithoutADisplaySaysToUseCli) {
    const std::string ipod = MakeIpod("ipod.img");
    const std::string before = testsupport::digest_of_range(ipod, 0, kIpodBytes);
    const std::vector<std::pair<std::string, std::string>> displays[] = {
        {},                                                    // none at all
        {{"DISPLAY", ":9999"}},                                // an X display nobody serves
        {{"QT_QPA_PLATFORM", "xcb"}, {"DISPLAY", "unix:9998"}},
        {{"WAYLAND_DISPLAY", "quorbel-test-nobody"}, {"XDG_RUNTIME_DIR", scratch_.file("tmp")}},
    };
    for (const auto& display : displays) {
        const testsupport::ProgramResult run = Run({}, ipod + "@2048", display);
        EXPECT_EQ(run.exit_status, 1) << Said(run);
        EXPECT_EQ(run.err, "quorbel-installer: the window needs a display and none can be reached; "
                           "\"quorbel-installer --cli\" installs without one\n")
            << Said(run);
        EXPECT_EQ(run.out, "");
    }
    EXPECT_EQ(testsupport::digest_of_range(ipod, 0, kIpodBytes), before);
}

// On Linux every line that names the disk names it by its path: the install,
// its log, --check and a refusal, on an image and on a loop device; never
// a Windows drive name.
TEST_F(HeadlessProgram, EveryMessageNamesTheDiskByItsPath) {
    const std::string image = MakeIpod("ipod.img");
    const std::string refused = MakeIpod("refused.img");
    const std::string loop_image = MakeIpod("loop.img");
    QUORBEL_REQUIRE_LOOP(loop, loop_image, 2048);
    struct Case {
        std::string disk, drives;
    } cases[] = {{image, image + "@2048"}, {loop->path(), loop->path()}};
    for (const Case& c : cases) {
        ForgetLogs();
        const testsupport::ProgramResult install = Run({"--cli", "--yes"}, c.drives);
        ASSERT_EQ(install.exit_status, 0) << Said(install);
        const testsupport::ProgramResult check = Run({"--check"}, c.drives);
        EXPECT_EQ(check.exit_status, 0) << Said(check);
        // The log holds the patching tool's lines too ("Reading partition table from ...").
        const std::string said = install.out + install.err + TheLog() + check.out + check.err;
        EXPECT_EQ(said.find("\\\\.\\"), std::string::npos) << said;
        EXPECT_NE(said.find("[INFO] Reading partition table from " + c.disk + "\n"), std::string::npos) << said;
        for (const std::string& line : {"quorbel-installer: the disk to change is " + c.disk + " (",
                                        "disk: " + c.disk + " (", "quorbel-installer: the iPod is " + c.disk + " (",
                                        "way back: \"skarpel " + c.disk})
            EXPECT_NE(said.find(line), std::string::npos) << line << " is missing from\n" << said;
    }
    // A refusal names the disk too: 512-byte sectors.
    const testsupport::ProgramResult refusal = Run({"--cli", "--yes"}, refused + "@512");
    EXPECT_EQ(refusal.exit_status, 3) << Said(refusal);
    EXPECT_NE(refusal.err.find(refused), std::string::npos) << Said(refusal);
    EXPECT_EQ((refusal.out + refusal.err).find("\\\\.\\"), std::string::npos) << Said(refusal);
    ASSERT_TRUE(loop->detach());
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
    EXPECT_NE(run.out.find("quorbel-installer: step 5 of 8: RunPatcher"), std::string::npos) << Said(run);
    EXPECT_NE(run.out.find("quorbel-installer: the install on " + ipod + " stopped (RunPatcher)\n"), std::string::npos)
        << Said(run);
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
        while (read_text(log).find("The installation completed successfully\n") == std::string::npos) {
            ASSERT_TRUE(window.running()) << read_text(log);
            ASSERT_LT(std::chrono::steady_clock::now(), until) << read_text(log);
            std::this_thread::sleep_for(100ms);
        }
    }

    QUORBEL_REQUIRE_LOOP(loop, headless, 2048);
    const testsupport::ProgramResult run = Run({"--cli", "--yes"}, loop->path());
    ASSERT_EQ(run.exit_status, 0) << Said(run);
    for (const char* text : {"step 1 of 8: PrepareSectorZero", "step 2 of 8: FinishImageMove",
                             "step 3 of 8: BackUpSystemArea", "step 4 of 8: WriteImageToDevice",
                             "step 5 of 8: RunPatcher", "step 6 of 8: DeleteTempFiles", "step 7 of 8: WriteRootImage",
                             "step 8 of 8: CheckInstall", "BackUpSystemArea 100%", "WriteRootImage 50%",
                             "WriteRootImage 100%", "CheckInstall 100%", "the log of this install is ", "The installation completed successfully\n"})
        EXPECT_NE(run.out.find(text), std::string::npos) << text << " is missing from\n" << Said(run);
    ASSERT_TRUE(loop->detach());

    EXPECT_EQ(testsupport::digest_of_range(headless, 0, kIpodBytes), testsupport::digest_of_range(by_window, 0, kIpodBytes))
        << "the headless install and the window's differ";
    ExpectFinishedDisk(headless, data, testsupport::bin_path("quorbel-installer"));
    ExpectNoTemporaryFiles(scratch_.file("tmp"));
}

// A reader of the output that goes away (`--cli --yes | head -n 15`, or a
// pipe whose reader was gone before the first line) costs the lines it
// misses and nothing else: the install ends installed with the status of
// success, its log whole, and no temporary files left.
TEST_F(HeadlessProgram, AReaderThatGoesAwayNeverStopsTheInstall) {
    const struct Case {
        const char* what;
        size_t lines_read;  // 0: the reader is gone before the program starts
    } cases[] = {{"the reader gone before the first line", 0}, {"the reader gone after 15 lines", 15}};
    const std::string program = testsupport::bin_path("quorbel-installer");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ForgetLogs();
        const std::string ipod = MakeIpod("ipod.img");
        const DataPartition data = DataPartitionOf(ipod);
        const std::string err_path = scratch_.file("err.txt");
        int out[2];
        ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
        const int in = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        const int err = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        ASSERT_TRUE(in >= 0 && err >= 0);
        if (c.lines_read == 0) ::close(out[0]);
        Spawned installer({program, "--cli", "--yes"}, Environment(ipod + "@2048"), in, out[1], err);
        for (int fd : {out[1], in, err}) ::close(fd);
        ASSERT_TRUE(installer.started());
        std::string seen;
        if (c.lines_read > 0) {
            for (size_t lines = 0; lines < c.lines_read;) {
                ASSERT_TRUE(ReadUntil(out[0], "\n", 600s, seen)) << seen;
                lines += static_cast<size_t>(std::count(seen.begin(), seen.end(), '\n'));
                seen.clear();
            }
            ::close(out[0]);
        }
        int status = 0;
        ASSERT_TRUE(installer.WaitFor(600s, status)) << read_text(err_path);
        const std::string said = StatusText(status) + "\n" + read_text(err_path);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << said;
        ExpectFinishedDisk(ipod, data, program);
        ExpectNoTemporaryFiles(scratch_.file("tmp"));
        const std::string log = TheLog();
        for (const char* line : {"step WriteRootImage: ok (", "result: The installation completed successfully\n",
                                 "finished: "})
            EXPECT_NE(log.find(line), std::string::npos) << line << " is missing from the log\n" << log << said;
    }
}

// The same for the window's install: with its output a pipe whose reader is
// gone, the install ends installed and the window stays open until it is
// closed.
TEST_F(HeadlessProgram, AReaderThatGoesAwayNeverStopsTheWindowsInstall) {
    ForgetLogs();
    const std::string ipod = MakeIpod("ipod.img");
    const DataPartition data = DataPartitionOf(ipod);
    const std::string program = testsupport::bin_path("quorbel-installer");
    const std::string err_path = scratch_.file("err.txt");
    int out[2];
    ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
    ::close(out[0]);
    const int in = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    const int err = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_TRUE(in >= 0 && err >= 0);
    std::vector<std::pair<std::string, std::string>> env = Environment(ipod + "@2048");
    env.emplace_back("QT_QPA_PLATFORM", "offscreen");
    Spawned window({program}, env, in, out[1], err);
    for (int fd : {out[1], in, err}) ::close(fd);
    ASSERT_TRUE(window.started());
    const auto until = std::chrono::steady_clock::now() + 600s;
    while (TheLog().find("\nfinished: ") == std::string::npos) {
        int status = 0;
        ASSERT_TRUE(window.running()) << "the window's program ended: "
                                      << (window.WaitFor(0ms, status), StatusText(status)) << "\n"
                                      << read_text(err_path) << TheLog();
        ASSERT_LT(std::chrono::steady_clock::now(), until) << read_text(err_path) << TheLog();
        std::this_thread::sleep_for(100ms);
    }
    EXPECT_NE(TheLog().find("result: The installation completed successfully\n"), std::string::npos) << TheLog();
    EXPECT_TRUE(window.running()) << read_text(err_path);
    window.Kill();
    ExpectFinishedDisk(ipod, data, program);
    ExpectNoTemporaryFiles(scratch_.file("tmp"));
}

// On a terminal, with standard output sent to a file (`--cli > install.log`):
// the question, and the disk it is about, appear on the terminal the answer
// is typed on, and not in the file, which names the disk as before.  "no"
// writes nothing; "yes" installs.
TEST_F(HeadlessProgram, TheQuestionIsAskedOnTheTerminalTheAnswerComesFrom) {
    const struct Case {
        const char* answer;
        int status;
    } cases[] = {{"no", 3}, {"yes", 0}};
    const std::string program = testsupport::bin_path("quorbel-installer");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.answer);
        const std::string ipod = MakeIpod("ipod.img");
        const DataPartition data = DataPartitionOf(ipod);
        const std::string before = testsupport::digest_of_range(ipod, 0, kIpodBytes);
        const int terminal = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        ASSERT_GE(terminal, 0);
        ASSERT_EQ(::grantpt(terminal), 0);
        ASSERT_EQ(::unlockpt(terminal), 0);
        const int typed = ::open(::ptsname(terminal), O_RDWR | O_NOCTTY | O_CLOEXEC);
        const std::string out_path = scratch_.file("install.log"), err_path = scratch_.file("err.txt");
        const int out = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        const int err = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        ASSERT_TRUE(typed >= 0 && out >= 0 && err >= 0);
        Spawned installer({program, "--cli"}, Environment(ipod + "@2048"), typed, out, err);
        for (int fd : {typed, out, err}) ::close(fd);
        ASSERT_TRUE(installer.started());

        std::string screen;
        const bool asked = ReadUntil(terminal, "Type \"yes\" to go on: ", 120s, screen);
        const std::string answer = std::string(c.answer) + "\n";
        if (asked) {
            ASSERT_EQ(::write(terminal, answer.data(), answer.size()), static_cast<ssize_t>(answer.size()));
        }
        int status = 0;
        const bool ended = installer.WaitFor(600s, status);
        ::close(terminal);
        const std::string file = read_text(out_path);
        const std::string said = StatusText(status) + "\nterminal:\n" + screen + "\nfile:\n" + file + read_text(err_path);
        ASSERT_TRUE(asked) << said;
        ASSERT_TRUE(ended) << said;
        EXPECT_NE(screen.find("quorbel-installer: the disk to change is " + ipod + " ("), std::string::npos) << said;
        EXPECT_NE(screen.find("Install onto it? Type \"yes\" to go on: "), std::string::npos) << said;
        EXPECT_EQ(file.find("Install onto it?"), std::string::npos) << said;
        EXPECT_NE(file.find("quorbel-installer: the disk to change is " + ipod + " ("), std::string::npos) << said;
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == c.status) << said;
        if (c.status == 0)
            ExpectFinishedDisk(ipod, data, program);
        else
            EXPECT_EQ(testsupport::digest_of_range(ipod, 0, kIpodBytes), before);
        ExpectNoTemporaryFiles(scratch_.file("tmp"));
    }
}

// Ctrl+C, kill and a closing terminal at the question: the install ends with
// nothing written (status 3), saying so, and takes its temporary files away.
TEST_F(HeadlessProgram, ARequestToEndAtTheQuestionLeavesNothingBehind) {
    const std::string program = testsupport::bin_path("quorbel-installer");
    const std::string ipod = MakeIpod("ipod.img");
    const std::string before = testsupport::digest_of_range(ipod, 0, kIpodBytes);
    for (const int signal_number : {SIGINT, SIGTERM, SIGHUP}) {
        SCOPED_TRACE(strsignal(signal_number));
        const int terminal = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        ASSERT_GE(terminal, 0);
        ASSERT_EQ(::grantpt(terminal), 0);
        ASSERT_EQ(::unlockpt(terminal), 0);
        const int typed = ::open(::ptsname(terminal), O_RDWR | O_NOCTTY | O_CLOEXEC);
        const std::string err_path = scratch_.file("err.txt");
        const int out = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
        const int err = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        ASSERT_TRUE(typed >= 0 && out >= 0 && err >= 0);
        Spawned installer({program, "--cli"}, Environment(ipod + "@2048"), typed, out, err);
        for (int fd : {typed, out, err}) ::close(fd);
        ASSERT_TRUE(installer.started());
        std::string screen;
        const bool asked = ReadUntil(terminal, "Type \"yes\" to go on: ", 120s, screen);
        if (asked) ::kill(installer.pid(), signal_number);
        int status = 0;
        const bool ended = installer.WaitFor(120s, status);
        ::close(terminal);
        const std::string said = StatusText(status) + "\n" + screen + read_text(err_path);
        ASSERT_TRUE(asked) << said;
        ASSERT_TRUE(ended) << said;
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 3) << said;
        EXPECT_NE(read_text(err_path).find("quorbel-installer: stopped before the first write; nothing was written\n"),
                  std::string::npos)
            << said;
        ExpectNoTemporaryFiles(scratch_.file("tmp"));
    }
    EXPECT_EQ(testsupport::digest_of_range(ipod, 0, kIpodBytes), before);
}

}  // namespace
