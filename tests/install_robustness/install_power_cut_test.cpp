// The whole install with the power cut at its flush boundaries: the root
// image's writes wait in the disk's volatile cache until its one flush, so a
// cut there loses all of them, or (a torn cache) only some.  The installer's
// other writes are synchronous, each its own flush boundary.  Through the
// fault plan's cut and tear kinds on a fresh copy of a simulated iPod:
//   - at the root image's flush, and before a sample of its writes;
//   - before sector zero's write;
//   - after a finished install: the power goes once the programs have ended.
// For every cut: the data partition is byte for byte what it was, and a
// second install ends in exactly the disk a clean install makes (once per
// distinct state the cuts leave).  An install that reported success stays
// done.
//
// A cut in the tool is its kill: skarpel writes synchronously, so a cut
// before one of its writes drops nothing a kill would not.  Those points are
// run once, as the kills they are, by the kill sweep's SkarpelWrite family;
// ASuccessIsNeverUndone shows that the tool leaves no write for a cut to undo.
#include <signal.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/install_robustness/install_harness.h"

namespace {

using installtest::Baseline;
using installtest::InstallRun;
using platform::FaultOp;

constexpr int kKilledStatus = 128 + SIGKILL;

struct CutPoint {
    int depth;
    FaultOp op;
    int64_t nth;
    const char* how;  // cut or tear

    std::string plan() const {
        return std::to_string(depth) + "/" + platform::fault_op_name(op) + ":" + std::to_string(nth) + ":" + how;
    }
};

// The installer's flush boundaries: the backup's writes and sector zero's
// write, a sample of the root image's writes (the first three, the middle
// one, the last), and its flush.
std::vector<CutPoint> cut_points(const Baseline& base) {
    std::vector<CutPoint> points;
    std::vector<int64_t> root_writes;
    const int64_t installer_writes = installtest::CleanCount(base, 0, FaultOp::write);
    for (int64_t nth = 1; nth <= installer_writes; ++nth) {
        const std::string step = installtest::StepOf(base.clean, FaultOp::write, nth);
        if (step == "BackUpSystemArea" || step == "WriteImageToDevice")
            points.push_back({0, FaultOp::write, nth, "cut"});
        if (step == "WriteRootImage") root_writes.push_back(nth);
    }
    if (!root_writes.empty()) {
        const size_t n = root_writes.size();
        for (size_t i : {size_t{1}, size_t{2}, n / 2, n - 1})
            if (i < n) {
                points.push_back({0, FaultOp::write, root_writes[i], "cut"});
                points.push_back({0, FaultOp::write, root_writes[i], "tear"});
            }
    }
    for (int64_t nth = 1; nth <= installtest::CleanCount(base, 0, FaultOp::flush); ++nth) {
        points.push_back({0, FaultOp::flush, nth, "cut"});
        points.push_back({0, FaultOp::flush, nth, "tear"});
    }
    return points;
}

TEST(InstallPowerCut, AtEveryFlushBoundaryASecondRunRepairsTheDiskWithTheMusicIntact) {
    const Baseline& base = installtest::SharedBaseline();
    ASSERT_EQ(installtest::CleanCount(base, 0, FaultOp::flush), 1) << "the root image is flushed once";
    const std::string music = installtest::DataPartitionDigest(base.pristine);
    installtest::Repairs repairs;
    int tried = 0;
    for (const CutPoint& point : cut_points(base)) {
        const std::string plan = point.plan();
        SCOPED_TRACE(plan);
        const std::string disk = base.fresh_disk("disk.img");
        InstallRun run = installtest::RunInstall(base.setup(disk, plan));
        EXPECT_FALSE(installtest::HasSanitizerReport(run.result.err)) << run.result.err;
        EXPECT_EQ(run.result.exit_status, kKilledStatus) << run.result.err;
        EXPECT_EQ(installtest::DataPartitionDigest(disk), music);
        ++tried;
        const std::string state = installtest::LeftState(base, disk);
        if (repairs.needed(state)) {
            InstallRun again = installtest::RunInstall(base.setup(disk));
            EXPECT_EQ(again.result.exit_status, 0) << again.result.err;
            EXPECT_EQ(installtest::WholeDiskDigest(disk), base.finished);
            repairs.record(state, !HasFailure());
        }
        if (HasFailure()) return;  // one broken point tells enough
    }
    std::printf("[ CUTS     ] %d power cuts tried\n", tried);
    installtest::PrintCoverage("InstallPowerCut", "InstallerFlushBoundaries",
                               installtest::CleanCount(base, 0, FaultOp::write) +
                                   installtest::CleanCount(base, 0, FaultOp::flush),
                               tried, repairs);
}

// The power goes right after each program ended: what the install reported
// done is on the disk, and the disk is the finished one.
TEST(InstallPowerCut, ASuccessIsNeverUndone) {
    const Baseline& base = installtest::SharedBaseline();
    const std::string disk = base.fresh_disk("disk.img");
    InstallRun run = installtest::RunInstall(base.setup(disk, "0/flush:1000:cut,1/write:100000:cut"));
    EXPECT_EQ(run.result.exit_status, 0) << run.result.err;
    EXPECT_EQ(installtest::WholeDiskDigest(disk), base.finished);
    installtest::ExpectFinishedDisk(disk);
}

}  // namespace
