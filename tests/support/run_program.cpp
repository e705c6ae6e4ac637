/*
 * Starts child processes and gathers their output and exit status. run_program makes three pipes,
 * passes the child's ends to spawn_with_descriptors, closes its own copies of them, lets exchange
 * move the data, and reaps the child last. That order matters: a write end left open here would
 * keep the output from ever reaching end of file, and waiting before draining could leave the
 * child stuck on a full pipe. Apart from this, bin_path and source_dir find folders, with
 * environment variables taking precedence.
 */
#include "tests/support/run_program.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <map>
#include <stdexcept>

extern char** environ;

namespace testsupport {
namespace {

// A pipe whose ends close themselves.
struct Pipe {
    // A value of -1 means closed. exchange relies on it, both to end its loop and because poll
    // skips negative descriptors.
    int read_end = -1, write_end = -1;
    Pipe() {
        int fds[2];
        // Close-on-exec leaves the child just the copies made on 0, 1 and 2. If it inherited the
        // write end of its own input, it would never read end of file there.
        if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error(std::string("pipe: ") + strerror(errno));
        read_end = fds[0];
        write_end = fds[1];
    }
    ~Pipe() {
        close_read();
        close_write();
    }
    void close_read() {
        if (read_end >= 0) ::close(read_end);
        read_end = -1;
    }
    void close_write() {
        if (write_end >= 0) ::close(write_end);
        write_end = -1;
    }
};

// Keeps the order in which names first appear, while the last value of a repeated name wins.
// Entries without '=' are dropped.
std::vector<std::string> merged_environment(const std::vector<std::pair<std::string, std::string>>& overrides) {
    std::map<std::string, std::string> vars;
    std::vector<std::string> order;
    for (char** e = environ; *e; ++e) {
        std::string entry = *e;
        size_t eq = entry.find('=');
        if (eq == std::string::npos) continue;
        std::string name = entry.substr(0, eq);
        if (!vars.count(name)) order.push_back(name);
        vars[name] = entry.substr(eq + 1);
    }
    for (const auto& [name, value] : overrides) {
        if (!vars.count(name)) order.push_back(name);
        vars[name] = value;
    }
    std::vector<std::string> result;
    for (const std::string& name : order) result.push_back(name + "=" + vars[name]);
    return result;
}

// The pointers lead into the given strings, so these must outlive the result and stay unchanged.
// The closing null is the terminator that the spawn call requires.
std::vector<char*> c_strings(std::vector<std::string>& texts) {
    std::vector<char*> pointers;
    for (std::string& text : texts) pointers.push_back(text.data());
    pointers.push_back(nullptr);
    return pointers;
}

// Feeds stdin and drains both outputs together, so that a child that writes a
// lot to one stream while we wait on another never blocks.
void exchange(Pipe& in, Pipe& out, Pipe& err, const std::string& stdin_text, ProgramResult& result) {
    size_t fed = 0;
    // With nothing to send, the child sees end of input at once. Otherwise the write end must not
    // block, or a text larger than the pipe's space would stop this loop from draining the
    // outputs.
    if (stdin_text.empty()) in.close_write();
    else fcntl(in.write_end, F_SETFL, O_NONBLOCK);
    char buffer[65536];
    while (out.read_end >= 0 || err.read_end >= 0 || in.write_end >= 0) {
        pollfd fds[3] = {{in.write_end, POLLOUT, 0}, {out.read_end, POLLIN, 0}, {err.read_end, POLLIN, 0}};
        if (::poll(fds, 3, -1) < 0) {
            if (errno == EINTR) continue;
            throw std::runtime_error(std::string("poll: ") + strerror(errno));
        }
        // An error event counts too: when the child has closed its input, the write fails with
        // EPIPE and the branch below closes our end instead of polling it forever.
        if (fds[0].revents) {
            ssize_t n = ::write(in.write_end, stdin_text.data() + fed, stdin_text.size() - fed);
            if (n > 0) fed += static_cast<size_t>(n);
            if ((n < 0 && errno != EAGAIN && errno != EINTR) || fed == stdin_text.size()) in.close_write();
        }
        Pipe* sources[2] = {&out, &err};
        std::string* sinks[2] = {&result.out, &result.err};
        for (int i = 0; i < 2; ++i) {
            if (!fds[i + 1].revents) continue;
            ssize_t n = ::read(sources[i]->read_end, buffer, sizeof buffer);
            // After a hang-up, read still returns what is left in the pipe, and gives 0 once that
            // is used up, so no trailing output is lost.
            if (n > 0) sinks[i]->append(buffer, static_cast<size_t>(n));
            else if (n == 0 || errno != EINTR) sources[i]->close_read();
        }
    }
}

int wait_for(pid_t pid) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0)
        if (errno != EINTR) throw std::runtime_error(std::string("waitpid: ") + strerror(errno));
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    // A child ended by SIGTERM (15) gives 143.
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return 255;
}

}  // namespace

pid_t spawn_with_descriptors(const std::vector<std::string>& argv, const std::vector<std::string>& environment,
                             int in, int out, int err) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in, 0);
    posix_spawn_file_actions_adddup2(&actions, out, 1);
    posix_spawn_file_actions_adddup2(&actions, err, 2);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t defaults;
    sigemptyset(&defaults);
    // An ignored signal stays ignored across exec, and run_program ignores SIGPIPE in this
    // process, so the child would inherit that without this reset.
    sigaddset(&defaults, SIGPIPE);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF);

    std::vector<std::string> args = argv, env = environment;
    std::vector<char*> c_args = c_strings(args), c_env = c_strings(env);
    pid_t pid = 0;
    const int error = posix_spawnp(&pid, args[0].c_str(), &actions, &attributes, c_args.data(), c_env.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    if (error == 0) return pid;
    // posix_spawnp returns its error rather than setting errno. It is stored after the destroy
    // calls so that they cannot overwrite it.
    errno = error;
    return -1;
}

ProgramResult run_program(const std::vector<std::string>& argv, const std::string& stdin_text,
                          const std::vector<std::pair<std::string, std::string>>& env) {
    if (argv.empty()) throw std::invalid_argument("run_program needs a program");
    // A child that stops reading its input must not kill the test with SIGPIPE.
    signal(SIGPIPE, SIG_IGN);
    Pipe in, out, err;
    const pid_t pid = spawn_with_descriptors(argv, merged_environment(env), in.read_end, out.write_end, err.write_end);
    if (pid < 0) return {127, "", "cannot run " + argv[0] + ": " + strerror(errno) + "\n"};

    in.close_read();
    out.close_write();
    err.close_write();
    ProgramResult result{0, "", ""};
    exchange(in, out, err, stdin_text, result);
    result.exit_status = wait_for(pid);
    return result;
}

std::string bin_path(const std::string& program) {
    const char* dir = getenv("QUORBEL_BIN_DIR");
    if (dir && *dir) return std::string(dir) + "/" + program;
    // The ".." is resolved on the text alone: a test at /build/tests/unit looks for
    // /build/bin/program.
    std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe");
    return (self.parent_path() / ".." / "bin" / program).lexically_normal().string();
}

std::string source_dir() {
    const char* dir = getenv("QUORBEL_SOURCE_DIR");
    if (dir && *dir) return dir;
    return QUORBEL_SUPPORT_SOURCE_DIR;
}

}  // namespace testsupport
