// A program started in the background by a window test, with its output in
// a file; ended (SIGTERM, then SIGKILL) and reaped when the object goes.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace windowtest {

using namespace std::chrono_literals;

using Environment = std::map<std::string, std::string>;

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

}  // namespace windowtest
