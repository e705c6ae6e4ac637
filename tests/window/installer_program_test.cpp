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
#include "tests/window/finished_disk.h"

extern char** environ;

using namespace windowtest;
using namespace std::chrono_literals;

namespace {

using Environment = std::map<std::string, std::string>;

// A child process started in the background; ended (SIGTERM, then SIGKILL)
// and reaped when the object goes, if it still runs.
class Child {
public:
    // Starts argv with the environment changes; stdout and stderr go to
    // log_path when given; keep_fd stays open in the child.
    Child(const std::vector<std::string>& argv, const Environment& changes, const std::string& log_path,
          int keep_fd = -1) {
        Environment merged;
        for (char** entry = environ; *entry; ++entry) {
            std::string text = *entry;
            const size_t eq = text.find('=');
            if (eq != std::string::npos) merged[text.substr(0, eq)] = text.substr(eq + 1);
        }
        for (const auto& [name, value] : changes) merged[name] = value;
        std::vector<std::string> env_texts;
        for (const auto& [name, value] : merged) env_texts.push_back(name + "=" + value);

        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        if (!log_path.empty()) {
            posix_spawn_file_actions_addopen(&actions, 1, log_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            posix_spawn_file_actions_adddup2(&actions, 1, 2);
        }
        (void)keep_fd;  // inherited: it is opened without close-on-exec
        std::vector<std::string> args = argv;
        int result = posix_spawnp(&pid_, args[0].c_str(), &actions, nullptr, Pointers(args).data(),
                                  Pointers(env_texts).data());
        posix_spawn_file_actions_destroy(&actions);
        if (result != 0) pid_ = -1;
    }

    ~Child() {
        if (pid_ <= 0 || reaped_) return;
        ::kill(pid_, SIGTERM);
        int status = 0;
        if (!WaitFor(5s, status)) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, &status, 0);
        }
    }

    bool started() const { return pid_ > 0; }
    bool running() {
        if (reaped_) return false;
        int status = 0;
        if (::waitpid(pid_, &status, WNOHANG) == pid_) {
            reaped_ = true;
            status_ = status;
        }
        return !reaped_;
    }

    // Waits until the child ends; false when the time is up first.
    bool WaitFor(std::chrono::milliseconds limit, int& status) {
        const auto until = std::chrono::steady_clock::now() + limit;
        while (running()) {
            if (std::chrono::steady_clock::now() >= until) return false;
            std::this_thread::sleep_for(50ms);
        }
        status = status_;
        return true;
    }

private:
    static std::vector<char*> Pointers(std::vector<std::string>& texts) {
        std::vector<char*> pointers;
        for (auto& text : texts) pointers.push_back(text.data());
        pointers.push_back(nullptr);
        return pointers;
    }

    pid_t pid_ = -1;
    bool reaped_ = false;
    int status_ = 0;
};

// An X server of our own, on the first free display number it finds.
class VirtualDisplay {
public:
    VirtualDisplay() {
        int fds[2];
        if (::pipe(fds) != 0) return;
        ::fcntl(fds[0], F_SETFD, FD_CLOEXEC);
        server_ = std::make_unique<Child>(
            std::vector<std::string>{"Xvfb", "-displayfd", std::to_string(fds[1]), "-screen", "0", "1024x768x24",
                                     "-nolisten", "tcp"},
            Environment{}, "", fds[1]);
        ::close(fds[1]);
        if (server_->started()) name_ = ReadDisplayNumber(fds[0]);
        ::close(fds[0]);
    }

    // ":N", or empty when no server could be started.
    const std::string& name() const { return name_; }

private:
    static std::string ReadDisplayNumber(int fd) {
        std::string number;
        pollfd wait{fd, POLLIN, 0};
        char c;
        while (::poll(&wait, 1, 10'000) == 1 && ::read(fd, &c, 1) == 1 && c != '\n') number += c;
        return number.empty() ? std::string() : ":" + number;
    }

    std::unique_ptr<Child> server_;
    std::string name_;
};

std::string ReadAll(const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

TEST(InstallerProgram, RunsOnADisplayAndFinishClickedWithTheMouseEndsIt) {
    VirtualDisplay display;
    if (display.name().empty()) GTEST_SKIP() << "Xvfb could not be started";
    testsupport::TempDir scratch;
    const std::string image = scratch.file("ipod.img");
    testsupport::build_simulated_video_ipod(image, 240ull << 20);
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
    while (ReadAll(log).find("The installation completed successfully\n") == std::string::npos) {
        ASSERT_TRUE(installer.running()) << "the installer ended early:\n" << ReadAll(log);
        ASSERT_LT(std::chrono::steady_clock::now(), until) << ReadAll(log);
        std::this_thread::sleep_for(100ms);
    }

    const Environment on_display = {{"DISPLAY", display.name()}};
    testsupport::ProgramResult search = testsupport::run_program(
        {"xdotool", "search", "--sync", "--name", "^Quorbel Installer for 5\\.5G$"}, "", {on_display.begin(), on_display.end()});
    ASSERT_EQ(search.exit_status, 0) << search.err;
    const std::string window = search.out.substr(0, search.out.find('\n'));
    // Finish's middle: left 240 + 89 / 2, top 56 + 25 / 2 in the client area.
    testsupport::ProgramResult click = testsupport::run_program(
        {"xdotool", "mousemove", "--window", window, "284", "68", "click", "1"}, "", {on_display.begin(), on_display.end()});
    ASSERT_EQ(click.exit_status, 0) << click.err;

    int status = 0;
    ASSERT_TRUE(installer.WaitFor(30s, status)) << "Finish did not end the program:\n" << ReadAll(log);
    ASSERT_TRUE(WIFEXITED(status)) << ReadAll(log);
    EXPECT_EQ(WEXITSTATUS(status), 0) << ReadAll(log);
    ExpectFinishedDisk(image, data, program);
    ExpectNoTemporaryFiles(temp_folder);
}

}  // namespace
