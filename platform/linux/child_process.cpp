#include "platform/child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

extern char** environ;

namespace platform {
namespace {

// Closes a descriptor when the scope ends.
struct Descriptor {
    int fd = -1;
    explicit Descriptor(int value) : fd(value) {}
    ~Descriptor() {
        if (fd >= 0) ::close(fd);
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
};

// What posix_spawn needs, released on every way out.
struct SpawnSetup {
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;
    SpawnSetup() {
        posix_spawn_file_actions_init(&actions);
        posix_spawnattr_init(&attributes);
    }
    ~SpawnSetup() {
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attributes);
    }
};

// The child starts with every signal at its default and none blocked, whatever
// the window framework did to this process's signals, in a process group of
// its own: the terminal's Ctrl+C and hangup go to the whole group in front,
// and a program cut short between two of its writes would leave a disk
// half-changed.  Whether to stop is this process's to decide, and it waits for
// the child to end.
int reset_signals(posix_spawnattr_t& attributes) {
    sigset_t all, none;
    sigfillset(&all);
    sigemptyset(&none);
    int error = posix_spawnattr_setsigdefault(&attributes, &all);
    if (error == 0) error = posix_spawnattr_setsigmask(&attributes, &none);
    if (error == 0) error = posix_spawnattr_setpgroup(&attributes, 0);
    if (error == 0)
        error = posix_spawnattr_setflags(&attributes,
                                         POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETPGROUP);
    return error;
}

int redirect_streams(posix_spawn_file_actions_t& actions, int log_fd, const std::string& folder) {
    int error = posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    if (error == 0) error = posix_spawn_file_actions_adddup2(&actions, log_fd, 1);
    if (error == 0) error = posix_spawn_file_actions_adddup2(&actions, log_fd, 2);
    if (error == 0) error = posix_spawn_file_actions_addchdir_np(&actions, folder.c_str());
    return error;
}

ChildOutcome outcome_of(int status) {
    ChildOutcome outcome;
    if (WIFEXITED(status)) {
        outcome.kind = ChildOutcome::Kind::exited;
        outcome.exit_status = WEXITSTATUS(status);
    } else {
        outcome.kind = ChildOutcome::Kind::killed;
        outcome.signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
    }
    return outcome;
}

// A descriptor that becomes readable when the child ends, so the wait can
// sleep and still wake at once; -1 on kernels without it.
int open_process_descriptor(pid_t pid) {
#ifdef SYS_pidfd_open
    return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
#else
    (void)pid;
    return -1;
#endif
}

ChildOutcome wait_with_pump(pid_t pid, const std::function<void()>& pump, std::chrono::milliseconds interval) {
    Descriptor process(open_process_descriptor(pid));
    const int timeout = static_cast<int>(interval.count());
    while (true) {
        if (pump) pump();
        int status = 0;
        pid_t done = ::waitpid(pid, &status, WNOHANG);
        if (done == pid) return outcome_of(status);
        if (done < 0 && errno != EINTR) return ChildOutcome::failed_start(errno);
        if (process.fd >= 0) {
            pollfd watch{process.fd, POLLIN, 0};
            ::poll(&watch, 1, timeout);
        } else {
            ::poll(nullptr, 0, timeout);
        }
    }
}

// This process's environment with the added entries in place of the
// variables of the same names.
std::vector<std::string> child_environment(const std::vector<std::string>& additions) {
    auto name_of = [](const std::string& entry) { return entry.substr(0, entry.find('=')); };
    std::vector<std::string> entries;
    for (char** variable = environ; *variable; ++variable) {
        const std::string entry = *variable;
        bool replaced = false;
        for (const std::string& addition : additions) replaced = replaced || name_of(addition) == name_of(entry);
        if (!replaced) entries.push_back(entry);
    }
    entries.insert(entries.end(), additions.begin(), additions.end());
    return entries;
}

}  // namespace

ChildOutcome run_child(const ChildSpec& spec, const std::function<void()>& pump,
                       std::chrono::milliseconds pump_interval) {
    if (spec.argv.empty()) return ChildOutcome::failed_start(EINVAL);
    Descriptor log(::open(spec.log_path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (log.fd < 0) return ChildOutcome::failed_start(errno);

    SpawnSetup setup;
    int error = reset_signals(setup.attributes);
    if (error == 0) error = redirect_streams(setup.actions, log.fd, spec.working_folder);
    // A descriptor duplicated onto its own number loses its close-on-exec mark
    // in the child only.
    for (size_t i = 0; error == 0 && i < spec.handed_down.size(); ++i)
        error = posix_spawn_file_actions_adddup2(&setup.actions, spec.handed_down[i], spec.handed_down[i]);
    if (error != 0) return ChildOutcome::failed_start(error);

    std::vector<char*> argv;
    for (const std::string& argument : spec.argv) argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);

    std::vector<std::string> environment = child_environment(spec.environment);
    std::vector<char*> envp;
    for (std::string& entry : environment) envp.push_back(entry.data());
    envp.push_back(nullptr);

    pid_t pid = 0;
    // posix_spawn, not posix_spawnp: the path is used as given, never searched.
    error = ::posix_spawn(&pid, argv[0], &setup.actions, &setup.attributes, argv.data(), envp.data());
    if (error != 0) return ChildOutcome::failed_start(error);
    return wait_with_pump(pid, pump, pump_interval);
}

}  // namespace platform
