// The whole install killed outright (SIGKILL) at an exact point: before each
// open, lock, seek, read and write of the installer (depth 0) and of the
// skarpel it starts (depth 1), through the fault plan's kill kind, on a fresh
// copy of a simulated iPod.  The root image's chunks are sampled as in the
// fault tests (the step's first eight reads and writes, the middle one, the
// last three).
//
// For every kill point: the data partition is byte for byte what it was, no
// region a later step writes was touched, and a second install on that disk
// ends in exactly the disk a clean install makes (checked by the independent
// tools for the first disk of every step; each distinct state a kill leaves,
// the disk with the run's folders, is repaired once).  And an installer
// killed while its skarpel stands between two writes leaves the tool to
// finish on its own: a second install is refused while the tool still holds
// the disk, and completes once it has ended.
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "formats/system_area_manifest.h"
#include "tests/install_robustness/install_harness.h"

namespace {

namespace fs = std::filesystem;
using installtest::Baseline;
using installtest::InstallRun;
using platform::FaultOp;

constexpr int kKilledStatus = 128 + SIGKILL;

using Family = installtest::SweepFamily;

std::string kill_plan(int depth, FaultOp op, int64_t nth, const char* how = "kill") {
    return std::to_string(depth) + "/" + platform::fault_op_name(op) + ":" + std::to_string(nth) + ":" + how;
}

// The private folders a killed installer leaves in the temporary directory:
// at most its own one, which nobody else may enter.
void expect_only_private_folders(const std::string& temp_dir) {
    for (const std::string& name : installtest::FolderEntries(temp_dir)) {
        EXPECT_EQ(name.rfind("quorbel-installer-", 0), 0u) << name;
        struct stat st {};
        ASSERT_EQ(::lstat((temp_dir + "/" + name).c_str(), &st), 0);
        EXPECT_TRUE(S_ISDIR(st.st_mode)) << name;
        EXPECT_EQ(st.st_mode & 07777, 0700u) << name;
    }
}

// Every backup under a final name is whole: its manifest reads and names a
// file of the length it holds.  Only a killed run may leave a folder under the
// unfinished name, and the next run removes it.
void expect_only_whole_backups(const std::string& backups, bool unfinished_allowed) {
    if (!fs::exists(backups)) return;  // killed before the backup began
    for (const std::string& name : installtest::FolderEntries(backups)) {
        const std::string folder = backups + "/" + name;
        if (name.rfind(".unfinished-", 0) == 0) {
            EXPECT_TRUE(unfinished_allowed) << folder << " was left by a run that was not killed";
            continue;
        }
        std::ifstream in(folder + "/manifest.txt");
        const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        formats::SystemAreaManifest manifest;
        EXPECT_EQ(formats::parse_manifest(text, manifest), "") << folder;
        struct stat st {};
        EXPECT_EQ(::stat((folder + "/system-area.bin").c_str(), &st), 0) << folder;
        EXPECT_EQ(static_cast<uint64_t>(st.st_size), manifest.file_bytes) << folder;
    }
}

class InstallKilled : public testing::TestWithParam<Family> {
protected:
    static void TearDownTestSuite() {
        std::printf("[ KILLS    ] %d kill points tried in this program\n", points_tried_);
    }

    // A second install on the disk as the kill left it, once per distinct state.
    void check_repaired(const std::string& plan, const std::string& disk, const std::string& step) {
        const std::string state = installtest::LeftState(base_, disk);
        if (!repairs_.needed(state)) return;
        const std::vector<std::string> left = installtest::FolderEntries(base_.temp_dir());
        InstallRun again = installtest::RunInstall(base_.setup(disk));
        EXPECT_EQ(again.result.exit_status, 0) << "after " << plan << ": " << again.result.err;
        EXPECT_FALSE(installtest::HasSanitizerReport(again.result.err)) << again.result.err;
        EXPECT_EQ(installtest::WholeDiskDigest(disk), base_.finished) << "after " << plan;
        expect_only_whole_backups(base_.data_home() + "/quorbel/backups", false);
        // The second run leaves nothing of its own behind.
        EXPECT_EQ(installtest::FolderEntries(base_.temp_dir()), left);
        if (fully_checked_steps_.insert(step).second) installtest::ExpectFinishedDisk(disk);
        repairs_.record(state, !HasFailure());
    }

    const Baseline& base_ = installtest::SharedBaseline();
    std::set<std::string> fully_checked_steps_;
    installtest::Repairs repairs_;
    static inline int points_tried_ = 0;
};

TEST_P(InstallKilled, AtEveryPointASecondRunRepairsTheDiskWithTheMusicIntact) {
    const Family& family = GetParam();
    const installtest::Sweep sweep{"InstallKilled", "KILLS   ", "kill points"};
    points_tried_ += installtest::RunSweepFamily(
        base_, sweep, family, repairs_, [&](int64_t nth) {
            const std::string plan = kill_plan(family.depth, family.op, nth);
            SCOPED_TRACE(plan);
            const std::string disk = base_.fresh_disk("disk.img");
            InstallRun run = installtest::RunInstall(base_.setup(disk, plan));
            EXPECT_FALSE(installtest::HasSanitizerReport(run.result.err)) << run.result.err;
            std::string step;
            if (family.depth == 0) {
                step = installtest::StepOf(base_.clean, family.op, nth);
                EXPECT_EQ(run.result.exit_status, kKilledStatus) << run.result.err;
                EXPECT_EQ(run.last_step(), step);
                EXPECT_FALSE(run.installer_counts().has_value()) << "a killed process writes no count line";
                expect_only_private_folders(base_.temp_dir());
            } else {
                // The installer outlives its tool and says what happened to it.
                step = "RunPatcher";
                EXPECT_EQ(run.result.exit_status, installtest::kFailedAfterWritingStatus) << run.result.err;
                EXPECT_NE(run.result.err.find("the patching tool failed (it was ended by signal 9"),
                          std::string::npos)
                    << run.result.err;
                EXPECT_NE(run.result.err.find("Failed In Installation\n"), std::string::npos) << run.result.err;
                EXPECT_EQ(run.last_step(), step);
                EXPECT_TRUE(installtest::FolderEntries(base_.temp_dir()).empty());
            }
            installtest::ExpectNothingWrittenAfter(base_, step, disk);
            expect_only_whole_backups(base_.data_home() + "/quorbel/backups", true);
            check_repaired(plan, disk, step);
            return std::vector<std::string>{step};
        });
}

INSTANTIATE_TEST_SUITE_P(WholeInstall, InstallKilled, testing::ValuesIn(installtest::kSweepFamilies),
                         [](const testing::TestParamInfo<Family>& info) { return std::string(info.param.name); });

// A process's parent and state letter from /proc, or {-1, 0}.
// A process of another test may end while it is read (ESRCH): it is no one's
// stopped child then.
std::pair<long, char> parent_and_state(long pid) {
    std::FILE* stat = std::fopen(("/proc/" + std::to_string(pid) + "/stat").c_str(), "r");
    if (!stat) return {-1, 0};
    char buffer[1024];
    const size_t length = std::fread(buffer, 1, sizeof buffer - 1, stat);
    std::fclose(stat);
    const std::string text(buffer, length);
    const size_t close = text.rfind(')');
    if (close == std::string::npos || close + 4 >= text.size()) return {-1, 0};
    char state = text[close + 2];
    long parent = std::strtol(text.c_str() + close + 4, nullptr, 10);
    return {parent, state};
}

// The stopped child of a process, waiting up to a minute for it to stop.
long stopped_child_of(long parent) {
    for (int waited = 0; waited < 6000; ++waited) {
        for (const std::string& name : installtest::FolderEntries("/proc")) {
            if (name.find_first_not_of("0123456789") != std::string::npos) continue;
            const long pid = std::stol(name);
            auto [ppid, state] = parent_and_state(pid);
            if (ppid == parent && state == 'T') return pid;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return -1;
}

// Ends a process of this test that is still there when the test stops early.
struct EndOnExit {
    pid_t pid = -1;
    ~EndOnExit() {
        if (pid > 0 && ::kill(pid, SIGKILL) == 0) ::waitpid(pid, nullptr, 0);
    }
};

// The installer killed while its skarpel stands before one of its writes
// (the first: nothing of the firmware written yet; the third: inside the
// image move).  The tool is not the installer's to stop: it goes on alone,
// and holds the disk until it ends.
TEST(InstallKilledWhileTheToolRuns, TheToolFinishesAloneAndASecondInstallWaitsForIt) {
    const Baseline& base = installtest::SharedBaseline();
    // Orphans come to this process, which can then wait for them.
    ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    for (int64_t write : {int64_t{1}, int64_t{3}}) {
        const std::string plan = kill_plan(1, FaultOp::write, write, "stop");
        SCOPED_TRACE(plan);
        const std::string disk = base.fresh_disk("disk.img");
        const pid_t installer = installtest::StartInstall(base.setup(disk, plan), base.dir.file("output"));
        ASSERT_GT(installer, 0);
        EndOnExit end_installer{installer};
        const long tool = stopped_child_of(installer);
        EndOnExit end_tool{static_cast<pid_t>(tool)};
        ASSERT_GT(tool, 0) << "the tool did not stop at " << plan;
        ASSERT_EQ(::kill(installer, SIGKILL), 0);
        int status = 0;
        ASSERT_EQ(::waitpid(installer, &status, 0), installer);
        end_installer.pid = -1;
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);

        // While the tool holds the disk, another install is refused before it
        // writes anything, and names the tool.
        installtest::InstallSetup second = base.setup(disk);
        second.count_file.clear();
        InstallRun refused = installtest::RunInstall(second);
        EXPECT_EQ(refused.result.exit_status, installtest::kNothingWrittenStatus) << refused.result.err;
        EXPECT_NE(refused.result.err.find("another program (tmp"), std::string::npos) << refused.result.err;
        EXPECT_NE(refused.result.err.find(", process " + std::to_string(tool) +
                                          ", user root) is using this disk: close it and try again"),
                  std::string::npos)
            << refused.result.err;
        installtest::ExpectNothingWrittenAfter(base, "RunPatcher", disk);

        // The tool, continued, finishes its work by itself.
        ASSERT_EQ(::kill(static_cast<pid_t>(tool), SIGCONT), 0);
        ASSERT_EQ(::waitpid(static_cast<pid_t>(tool), &status, 0), tool);
        end_tool.pid = -1;
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
        installtest::ExpectNothingWrittenAfter(base, "DeleteTempFiles", disk);

        InstallRun again = installtest::RunInstall(second);
        EXPECT_EQ(again.result.exit_status, 0) << again.result.err;
        EXPECT_EQ(installtest::WholeDiskDigest(disk), base.finished);
        if (write == 3) installtest::ExpectFinishedDisk(disk);
    }
    ::prctl(PR_SET_CHILD_SUBREAPER, 0);
}

TEST(FaultPlanKinds, KillAndStopAreReadLikeTheOtherKinds) {
    for (const char* plan : {"write:3:kill", "1/read:2+:kill", "0/open:1:stop", "seek:4:stop,write:1"})
        EXPECT_TRUE(platform::set_fault_plan(plan)) << plan;
    EXPECT_FALSE(platform::set_fault_plan("write:1:stall"));
    platform::clear_fault_plan();
}

}  // namespace
