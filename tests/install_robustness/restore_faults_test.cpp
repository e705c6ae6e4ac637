// A restore that fails or is killed at an exact disk or file operation, through
// the fault plan, on a copy of an installed simulated iPod: it ends without a
// sanitizer report, the data partition is byte for byte what it was, sector
// zero holds the installed table or the original one (it is written last),
// and the same restore run again completes with the original disk.  The rerun
// depends only on the disk the failed run left (the backup is only read), so
// each distinct disk is rerun once.
//
// Every open, lock and write is tried, and every write is also killed; of the
// many chunk reads and seeks only a sample is: the first four, the middle
// one and the last four of each kind.
#include <signal.h>

#include <cstdio>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/install_robustness/install_harness.h"
#include "tests/support/run_program.h"

namespace fs = std::filesystem;

namespace {

using installtest::Baseline;
using platform::FaultOp;
using testsupport::ProgramResult;

// The installed disk and its backup, made once for the program, and the
// clean restore's operation counts.
struct RestoreBaseline {
    const Baseline& base = installtest::SharedBaseline();
    std::string installed = base.dir.file("restore-installed.img");
    std::string backup = base.dir.file("restore-backup");
    std::string pristine_sector_zero, installed_sector_zero, pristine_data, pristine_disk;
    platform::FaultCounts clean;

    RestoreBaseline() {
        const std::string disk = base.fresh_disk("restore-install.img");
        installtest::InstallRun run = installtest::RunInstall(base.setup(disk));
        if (run.result.exit_status != 0) throw std::runtime_error("the install failed: " + run.result.err);
        const std::string saved = "Backup of the iPod's system area saved to ";
        const size_t at = run.result.out.find(saved) + saved.size();
        const std::string folder = run.result.out.substr(at, run.result.out.find('\n', at) - at);
        fs::copy(folder, backup);
        installtest::CopyDisk(disk, installed);
        fs::remove(disk);
        pristine_sector_zero = installtest::ContentDigest(base.pristine, 0, installtest::kSector);
        installed_sector_zero = installtest::ContentDigest(installed, 0, installtest::kSector);
        pristine_data = installtest::DataPartitionDigest(base.pristine);
        pristine_disk = installtest::WholeDiskDigest(base.pristine);

        const std::string copy = fresh_copy();
        const std::string counts = base.dir.file("restore-counts");
        fs::remove(counts);
        ProgramResult clean_run = restore(copy, "", counts);
        if (clean_run.exit_status != 0) throw std::runtime_error("the clean restore failed: " + clean_run.err);
        clean = platform::read_fault_count_file(counts).at(0);
    }

    std::string fresh_copy() const {
        const std::string disk = base.dir.file("restore-disk.img");
        installtest::CopyDisk(installed, disk);
        return disk;
    }

    ProgramResult restore(const std::string& disk, const std::string& plan, const std::string& counts = "") const {
        return testsupport::run_program({testsupport::bin_path("skarpel"), disk + "@2048", "--restore", backup}, "",
                                        {{"QUORBEL_FAULT_PLAN", plan}, {"QUORBEL_FAULT_COUNT", counts}});
    }
};

// Faults a restore may rightly ride out: the bytes that did move are all
// there are.
const char* const kRiddenOut[] = {
    "read:2:short",  // the manifest: half of the 4 KiB read still holds all of it
};

bool ridden_out(const std::string& plan) {
    for (const char* tolerated : kRiddenOut)
        if (plan == tolerated) return true;
    return false;
}

const RestoreBaseline& Shared() {
    static const RestoreBaseline baseline;
    return baseline;
}

// The operations of a kind that are tried.
std::vector<int64_t> tried(int64_t total, FaultOp op) {
    std::set<int64_t> points;
    const bool sampled = op == FaultOp::read || op == FaultOp::seek;
    for (int64_t nth = 1; nth <= total; ++nth)
        if (!sampled || nth <= 4 || nth > total - 4 || nth == (total + 1) / 2) points.insert(nth);
    return {points.begin(), points.end()};
}

struct Family {
    const char* name;
    FaultOp op;
};

const Family kFamilies[] = {
    {"Open", FaultOp::open}, {"Lock", FaultOp::lock}, {"Seek", FaultOp::seek},
    {"Read", FaultOp::read}, {"Write", FaultOp::write},
};

class RestoreFaults : public testing::TestWithParam<Family> {};

TEST_P(RestoreFaults, EveryPointStopsTheRestoreAndARerunCompletesIt) {
    const RestoreBaseline& r = Shared();
    const Family& family = GetParam();
    const int64_t total = r.clean[family.op];
    ASSERT_GT(total, 0) << "the clean restore made no such operation";
    const bool transfer = family.op == FaultOp::read || family.op == FaultOp::write;
    int points = 0;
    installtest::Repairs reruns;
    for (int64_t nth : tried(total, family.op)) {
        std::vector<std::string> hows = {"fail"};
        if (transfer) hows.push_back("short");
        if (family.op == FaultOp::write || nth == 1) hows.push_back("kill");
        for (const std::string& how : hows) {
            const std::string plan = std::string(platform::fault_op_name(family.op)) + ":" + std::to_string(nth) +
                                     ":" + how;
            SCOPED_TRACE(plan);
            const std::string disk = r.fresh_copy();
            ProgramResult cut = r.restore(disk, plan);
            EXPECT_EQ(cut.err.find("Sanitizer"), std::string::npos) << cut.err;
            if (how == "kill") {
                EXPECT_EQ(cut.exit_status, 128 + SIGKILL) << installtest::Said(cut);
            } else if (ridden_out(plan)) {
                EXPECT_EQ(cut.exit_status, 0) << installtest::Said(cut);
            } else {
                EXPECT_NE(cut.exit_status, 0) << installtest::Said(cut);
            }
            EXPECT_EQ(installtest::DataPartitionDigest(disk), r.pristine_data) << "the data partition changed";
            const std::string sector_zero = installtest::ContentDigest(disk, 0, installtest::kSector);
            EXPECT_TRUE(sector_zero == r.installed_sector_zero || sector_zero == r.pristine_sector_zero);

            ++points;
            const std::string left = installtest::WholeDiskDigest(disk);
            if (!reruns.needed(left)) continue;  // this disk was rerun already
            ProgramResult again = r.restore(disk, "");
            EXPECT_EQ(again.exit_status, 0) << installtest::Said(again);
            EXPECT_EQ(installtest::WholeDiskDigest(disk), r.pristine_disk) << "the rerun did not restore the disk";
            reruns.record(left, !HasFailure());
            if (HasFailure()) return;
        }
    }
    installtest::PrintCoverage("RestoreFaults", family.name, total, points, reruns);
}

INSTANTIATE_TEST_SUITE_P(Restore, RestoreFaults, testing::ValuesIn(kFamilies),
                         [](const testing::TestParamInfo<Family>& info) { return std::string(info.param.name); });

}  // namespace
