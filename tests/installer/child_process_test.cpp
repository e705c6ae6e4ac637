// The platform's child process: started directly with its arguments (no shell
// reads them), in the given folder, input from /dev/null, output to the log;
// waited for with the pump running; a file the system will not run is told
// apart from a program that ran and failed.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "platform/child_process.h"
#include "tests/support/disk_bytes.h"
#include "tests/support/temp_dir.h"
#include "tests/support/text_files.h"

#include <gtest/gtest.h>

namespace {

using testsupport::read_text;

using platform::ChildOutcome;
namespace fs = std::filesystem;

class ChildProcess : public ::testing::Test {
protected:
    testsupport::TempDir dir;
    int pumps = 0;

    ChildOutcome run(const std::vector<std::string>& argv) {
        return platform::run_child({argv, dir.path(), dir.file("log"), {}, {}}, [this] { ++pumps; },
                                   std::chrono::milliseconds(15));
    }
};

TEST_F(ChildProcess, RunsTheArgumentsAsGivenInTheFolderWithTheLog) {
    const std::string tricky = "a b; echo injected > $HOME/x `true` \"q\"";
    ChildOutcome outcome = run({"/bin/sh", "-c", "pwd; cat; printf '%s\\n' \"$1\" >&2; exit 3", "sh", tricky});
    ASSERT_EQ(outcome.kind, ChildOutcome::Kind::exited);
    EXPECT_EQ(outcome.exit_status, 3);
    EXPECT_EQ(read_text(dir.file("log")), dir.path() + "\n" + tricky + "\n");  // stdin gave nothing
    EXPECT_GE(pumps, 1);
}

// The terminal's Ctrl+C and hangup go to the process group in front: the
// child, which may be between two writes of a disk, is not in this one's.
TEST_F(ChildProcess, RunsInAProcessGroupOfItsOwn) {
    ChildOutcome outcome = run({"/bin/sh", "-c", "echo $$; cut -d' ' -f5 /proc/$$/stat"});
    ASSERT_EQ(outcome.kind, ChildOutcome::Kind::exited);
    std::istringstream lines(read_text(dir.file("log")));
    std::string pid, group;
    ASSERT_TRUE(std::getline(lines, pid) && std::getline(lines, group));
    EXPECT_EQ(group, pid);
    EXPECT_NE(group, std::to_string(::getpgrp()));
}

TEST_F(ChildProcess, WaitsWithoutSpinning) {
    ChildOutcome outcome = run({"/bin/sleep", "0.3"});
    ASSERT_EQ(outcome.kind, ChildOutcome::Kind::exited);
    EXPECT_EQ(outcome.exit_status, 0);
    // A pump every 15 ms or so while it sleeps; a spinning wait would pump
    // hundreds of thousands of times.
    EXPECT_GE(pumps, 2);
    EXPECT_LT(pumps, 1000);
}

TEST_F(ChildProcess, TellsAFileThatCannotRunFromAProgramThatFailed) {
    const std::string not_executable = dir.file("tool");
    testsupport::write_whole_file(not_executable, {0x7F, 'E', 'L', 'F'});
    ::chmod(not_executable.c_str(), 0600);
    ChildOutcome outcome = run({not_executable});
    EXPECT_EQ(outcome.kind, ChildOutcome::Kind::cannot_execute);
    EXPECT_EQ(outcome.error, EACCES);

    fs::remove(dir.file("log"));
    const std::string garbage = dir.file("garbage");
    testsupport::write_whole_file(garbage, std::vector<uint8_t>(64, 0xCC));
    ::chmod(garbage.c_str(), 0700);
    outcome = run({garbage});
    EXPECT_EQ(outcome.kind, ChildOutcome::Kind::cannot_execute);
    EXPECT_EQ(outcome.error, ENOEXEC);

    fs::remove(dir.file("log"));
    outcome = run({dir.file("missing")});
    EXPECT_EQ(outcome.kind, ChildOutcome::Kind::not_started);
    EXPECT_EQ(outcome.error, ENOENT);

    fs::remove(dir.file("log"));
    outcome = run({"/bin/sh", "-c", "kill -TERM $$"});
    EXPECT_EQ(outcome.kind, ChildOutcome::Kind::killed);
    EXPECT_EQ(outcome.signal, SIGTERM);
}

TEST_F(ChildProcess, NeverWritesTheLogThroughALink) {
    const std::string outside = dir.file("outside");
    testsupport::write_whole_file(outside, {'k'});
    fs::create_symlink(outside, dir.file("log"));
    ChildOutcome outcome = run({"/bin/echo", "x"});
    EXPECT_EQ(outcome.kind, ChildOutcome::Kind::not_started);
    EXPECT_EQ(read_text(outside), "k");
}

}  // namespace
