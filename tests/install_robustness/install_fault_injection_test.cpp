// The whole install on a disk that fails: each open, lock, seek, read and
// write of the installer (depth 0) and of the skarpel it starts (depth 1)
// fails in turn, and each read and write also comes up short, through the
// platform's fault plan, on a fresh copy of a simulated iPod whose data
// partition is a real FAT32 file system.
//
// Every operation of both processes is tried, except that of the long copies
// (the backup, the root image's chunks and the final check's read-back of
// them) only a sample is: the step's first eight reads and writes (its checks
// and the first chunks), the middle one and the last three.
//
// For every fault point: the installer ends by itself without a sanitizer
// report and says why (its reason on standard error, with skarpel's own
// "[ERR]  " and system error lines when the tool failed, then "Failed In
// Installation"); the data partition is byte for byte what it was; no step
// after the failing one began, and the disk regions later steps write are
// untouched; no temporary file is left; and a second install on that disk
// ends in exactly the disk a clean install makes (which is checked by sfdisk,
// skarpel -l, e2fsck and fsck.vfat, as is the first repaired disk of every
// step).  A repair depends only on the state the fault left (the disk and the
// run's folders), so each distinct state is repaired once.
#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "tests/install_robustness/install_harness.h"

namespace {

using installtest::Baseline;
using installtest::InstallRun;
using platform::FaultOp;

struct FaultPoint {
    int depth;
    FaultOp op;
    int64_t nth;
    bool make_short;

    std::string plan() const {
        return std::to_string(depth) + "/" + platform::fault_op_name(op) + ":" + std::to_string(nth) +
               (make_short ? ":short" : "");
    }
};

using Family = installtest::SweepFamily;

// Faults the installer may rightly ride out: they strike after everything
// was written, or where the bytes that did move are all there are.
struct Tolerated {
    const char* step;
    FaultOp op;
    int64_t in_step;  // which one of the kind within the step: from 1 counted from its start, from -1 from its end
    bool make_short;
    const char* why;
};

const Tolerated kTolerated[] = {
    {"WriteRootImage", FaultOp::open, -1, false,
     "the best-effort request to re-read the partition table, made after the last chunk"},
    {"WriteRootImage", FaultOp::lock, -1, false,
     "the lock taken for the best-effort request to re-read the partition table"},
    // The tool's exit status and entry 0 read back decide; its log only
    // gives the words of a failure.  The log is opened just before the disk
    // is opened for the read-back, and is the step's first read.
    {"RunPatcher", FaultOp::open, -2, false, "the tool's log cannot be opened, and the tool succeeded"},
    {"RunPatcher", FaultOp::read, 1, false, "the tool's log cannot be read, and the tool succeeded"},
    {"RunPatcher", FaultOp::read, 1, true, "the tool's log: half of the 64 KiB read still holds all of it"},
};

// A failing step may read more than a clean run does, to say what the disk
// holds now; it never writes more.
struct ReadBack {
    const char* step;
    int64_t extra_reads;  // and as many seeks
    const char* what;
};

const ReadBack kReadBacks[] = {
    {"WriteImageToDevice", 1, "sector zero, read back after its write failed"},
};

int64_t read_back_allowance(const std::string& step, FaultOp op) {
    if (op != FaultOp::read && op != FaultOp::seek) return 0;
    for (const ReadBack& read_back : kReadBacks)
        if (step == read_back.step) return read_back.extra_reads;
    return 0;
}

bool is_transfer(FaultOp op) { return op == FaultOp::read || op == FaultOp::write; }

// The tolerated fault a point is, if any.
const Tolerated* tolerated(const Baseline& base, const FaultPoint& point) {
    if (point.depth != 0) return nullptr;
    const int kind = static_cast<int>(point.op);
    for (size_t i = 0; i + 1 < base.clean.marks.size(); ++i) {
        const installtest::StepMark& begin = base.clean.marks[i];
        const installtest::StepMark& end = base.clean.marks[i + 1];
        if (point.nth <= begin.counts[kind] || point.nth > end.counts[kind]) continue;
        for (const Tolerated& t : kTolerated) {
            const int64_t nth = t.in_step > 0 ? begin.counts[kind] + t.in_step : end.counts[kind] + 1 + t.in_step;
            if (begin.step == t.step && t.op == point.op && nth == point.nth && t.make_short == point.make_short)
                return &t;
        }
    }
    return nullptr;
}

class InstallFaults : public testing::TestWithParam<Family> {
protected:
    static void TearDownTestSuite() {
        std::printf("[ FAULTS   ] %d fault points tried in this program\n", points_tried_);
    }

    void check_failed_run(const FaultPoint& point, const InstallRun& run, const std::string& disk);
    void check_repaired(const FaultPoint& point, const std::string& disk, const std::string& step);

    const Baseline& base_ = installtest::SharedBaseline();
    std::set<std::string> fully_checked_steps_;
    installtest::Repairs repairs_;
    static inline int points_tried_ = 0;
};

// What a run with a fault must show.
void InstallFaults::check_failed_run(const FaultPoint& point, const InstallRun& run, const std::string& disk) {
    const std::string& err = run.result.err;
    EXPECT_FALSE(installtest::HasSanitizerReport(err)) << err;
    const std::string step = point.depth == 0 ? installtest::StepOf(base_.clean, point.op, point.nth) : "RunPatcher";
    if (step == "FindIpod") {
        // Discovery only reads: a drive it cannot read is no iPod.
        EXPECT_EQ(run.result.exit_status, installtest::kNotFoundStatus) << err;
        EXPECT_EQ(err, "iPod is not found\n");
    } else {
        installtest::ExpectFailureStatus(base_, step, run, disk);
        EXPECT_NE(err.find("quorbel-installer: "), std::string::npos) << err;
        EXPECT_NE(err.find("Failed In Installation\n"), std::string::npos) << err;
        // The reason is the failure's own, not a stale or empty system text.
        EXPECT_EQ(err.find("unknown error"), std::string::npos) << err;
        EXPECT_EQ(run.result.out.find("The installation completed successfully"), std::string::npos);
    }
    if (point.depth == 1) {
        // The tool's own words reach the user through the installer's reason,
        // with what the disk holds now and what to do.
        EXPECT_TRUE(err.find("the patching tool failed (") != std::string::npos ||
                    err.find("the patching tool ended without adding the boot loader (") != std::string::npos)
            << err;
        EXPECT_NE(err.find("the firmware directory"), std::string::npos) << err;
        EXPECT_NE(err.find("; the Linux partition was not written: run the installer again to finish the install"),
                  std::string::npos)
            << err;
        EXPECT_TRUE(err.find("[ERR]  ") != std::string::npos || err.find(": Error ") != std::string::npos) << err;
    }

    // No step after the failing one began, and the installer made no more
    // operations than the clean run had made by the end of that step (but
    // for the reads that say what the disk holds).
    EXPECT_EQ(run.last_step(), step) << err;
    auto counts = run.installer_counts();
    ASSERT_TRUE(counts.has_value()) << "no count line from the installer";
    const installtest::StepMark* after = nullptr;
    for (size_t i = 0; i + 1 < base_.clean.marks.size(); ++i)
        if (base_.clean.marks[i].step == step) after = &base_.clean.marks[i + 1];
    ASSERT_NE(after, nullptr);
    // (Discovery goes on to the next drive after a refused one.)
    for (int kind = 0; kind < platform::kFaultOpCount && step != "FindIpod"; ++kind)
        EXPECT_LE(counts->operations[kind], after->counts[kind] + read_back_allowance(step, FaultOp(kind)))
            << platform::fault_op_name(FaultOp(kind));
    EXPECT_EQ(counts->injected, point.depth == 0 ? 1 : 0);
    int64_t child_injected = 0;
    for (const platform::FaultCounts& child : run.child_counts()) child_injected += child.injected;
    EXPECT_EQ(child_injected, point.depth == 1 ? 1 : 0);
    if (installtest::StepIndex(step) < installtest::StepIndex("RunPatcher")) {
        for (const platform::FaultCounts& child : run.child_counts())
            EXPECT_EQ(child[FaultOp::write], 0) << "skarpel ran after a failed step";
    }
    installtest::ExpectNothingWrittenAfter(base_, step, disk);
    EXPECT_TRUE(installtest::FolderEntries(base_.temp_dir()).empty()) << "temporary files left behind";
}

// A second install on the disk as the fault left it, once per distinct state.
void InstallFaults::check_repaired(const FaultPoint& point, const std::string& disk, const std::string& step) {
    const std::string state = installtest::LeftState(base_, disk);
    if (!repairs_.needed(state)) return;
    InstallRun again = installtest::RunInstall(base_.setup(disk));
    EXPECT_EQ(again.result.exit_status, 0) << "after " << point.plan() << ": " << again.result.err;
    EXPECT_FALSE(installtest::HasSanitizerReport(again.result.err)) << again.result.err;
    EXPECT_EQ(installtest::WholeDiskDigest(disk), base_.finished) << "after " << point.plan();
    EXPECT_TRUE(installtest::FolderEntries(base_.temp_dir()).empty()) << "temporary files left behind";
    if (fully_checked_steps_.insert(step).second) installtest::ExpectFinishedDisk(disk);
    repairs_.record(state, !HasFailure());
}

TEST_P(InstallFaults, EveryFaultPointStopsTheInstallAndASecondRunRepairsTheDisk) {
    const Family& family = GetParam();
    ASSERT_FALSE(installtest::TriedOperations(base_, family.depth, family.op).empty() && family.op != FaultOp::lock)
        << "the clean install made no such operation";
    const installtest::Sweep sweep{"InstallFaults", "FAULTS  ", "fault points"};
    points_tried_ += installtest::RunSweepFamily(
        base_, sweep, family, repairs_, [&](int64_t nth) {
            std::vector<std::string> steps;
            for (bool make_short : {false, true}) {
                if (make_short && !is_transfer(family.op)) continue;
                const FaultPoint point{family.depth, family.op, nth, make_short};
                SCOPED_TRACE(point.plan());
                const std::string disk = base_.fresh_disk("disk.img");
                InstallRun run = installtest::RunInstall(base_.setup(disk, point.plan()));
                const std::string step =
                    family.depth == 0 ? installtest::StepOf(base_.clean, family.op, nth) : "RunPatcher";
                if (const Tolerated* t = tolerated(base_, point)) {
                    // Ridden out: a complete install all the same.
                    EXPECT_EQ(run.result.exit_status, 0) << t->why << ": " << run.result.err;
                    EXPECT_EQ(installtest::WholeDiskDigest(disk), base_.finished) << t->why;
                } else if (run.result.exit_status == 0) {
                    ADD_FAILURE() << "the install succeeded with " << point.plan() << " in " << step;
                } else {
                    check_failed_run(point, run, disk);
                }
                check_repaired(point, disk, step);
                steps.push_back(step);
                if (HasFailure()) break;  // one broken point tells enough
            }
            return steps;
        });
}

INSTANTIATE_TEST_SUITE_P(WholeInstall, InstallFaults, testing::ValuesIn(installtest::kSweepFamilies),
                         [](const testing::TestParamInfo<Family>& info) { return std::string(info.param.name); });

}  // namespace
