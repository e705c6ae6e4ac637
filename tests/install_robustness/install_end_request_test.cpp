// Requests to end the install (SIGINT, SIGTERM, SIGHUP) while it works, the
// installer held by the fault plan at an exact operation when the request
// comes.  Before the first write to the iPod the install stops at its next
// safe point: the temporary files and an unfinished backup are gone, the disk
// is as it was, and it ends with status 3, saying nothing was written.  From
// the first write on the request is refused, said once, and the install goes
// on to a finished disk.
#include <signal.h>
#include <sys/types.h>

#include <csignal>
#include <cstring>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "tests/install_robustness/install_harness.h"

namespace {

namespace fs = std::filesystem;
using platform::FaultOp;

// The operation of a kind halfway between the mark of `step` and the next
// one in the clean install (the first of the step when `middle` is false).
int64_t op_of_step(const installtest::Baseline& base, const std::string& step, FaultOp op, bool middle) {
    const auto& marks = base.clean.marks;
    for (size_t i = 0; i + 1 < marks.size(); ++i) {
        if (marks[i].step != step) continue;
        const int64_t first = marks[i].counts[static_cast<size_t>(op)] + 1;
        const int64_t last = marks[i + 1].counts[static_cast<size_t>(op)];
        return middle ? (first + last) / 2 : first;
    }
    ADD_FAILURE() << "no mark " << step << " followed by another";
    return 0;
}

class InstallEndRequest : public testing::Test {
protected:
    const installtest::Baseline& base_ = installtest::SharedBaseline();
};

TEST_F(InstallEndRequest, StopsBeforeTheFirstWriteAndIsRefusedAfterIt) {
    struct Case {
        const char* where;
        const char* step;
        FaultOp op;
        bool middle;
        int signal_number;
        bool stops;
    };
    const Case cases[] = {
        {"looking for an unfinished image move", "FinishImageMove", FaultOp::read, false, SIGINT, true},
        {"in the middle of the backup's copy", "BackUpSystemArea", FaultOp::read, true, SIGTERM, true},
        {"while the root image is written", "WriteRootImage", FaultOp::write, true, SIGHUP, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.where) + ", " + strsignal(c.signal_number));
        const std::string disk = base_.fresh_disk("end-request.img");
        const std::string plan = "0/" + std::string(platform::fault_op_name(c.op)) + ":" +
                                 std::to_string(op_of_step(base_, c.step, c.op, c.middle)) + ":stop";
        installtest::InstallSetup setup{disk + "@2048", base_.temp_dir(), plan, "", base_.data_home()};
        int installer = 0;
        const installtest::DrivenInstall run =
            installtest::DriveInstall(setup, base_.dir.file("output"), [&](int) { ::kill(installer, c.signal_number); },
                                      &installer);
        EXPECT_EQ(run.stops, 1) << run.output;
        const std::string backups = base_.data_home() + "/quorbel/backups";
        if (c.stops) {
            EXPECT_EQ(run.status, installtest::kNothingWrittenStatus) << run.output;
            EXPECT_NE(run.output.find("quorbel-installer: stopped before the first write; nothing was written\n"),
                      std::string::npos)
                << run.output;
            EXPECT_EQ(run.output.find("Failed In Installation"), std::string::npos) << run.output;
            EXPECT_TRUE(installtest::FolderEntries(base_.temp_dir()).empty()) << run.output;
            if (fs::exists(backups)) {
                EXPECT_TRUE(installtest::FolderEntries(backups).empty()) << run.output;
            }
            EXPECT_EQ(installtest::RegionsOf(disk), base_.pristine_regions);
        } else {
            EXPECT_EQ(run.status, 0) << run.output;
            EXPECT_NE(run.output.find("quorbel-installer: the install cannot be stopped now without leaving the iPod "
                                      "half-changed, so it goes on to its end\n"),
                      std::string::npos)
                << run.output;
            EXPECT_NE(run.output.find("The installation completed successfully"), std::string::npos) << run.output;
            EXPECT_EQ(installtest::RegionsOf(disk), base_.finished_regions);
        }
    }
}

}  // namespace
