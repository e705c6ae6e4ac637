// On a desktop the device manager (systemd-udevd) probes a disk after every
// close that followed a write: it opens the disk, holds a shared flock for a
// moment and reads.  Whole installs, and skarpel adding a boot loader with a
// listing at once behind it, run back to back on one loop device with
// 2048-byte sectors while it does; every one must succeed.
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/install_robustness/install_harness.h"
#include "tests/support/loop_device.h"
#include "tests/support/run_program.h"
#include "tests/support/temp_dir.h"

namespace {

using installtest::InstallRun;
using testsupport::ProgramResult;

constexpr int kRounds = 4;

bool device_manager_running() {
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        std::string comm;
        std::getline(std::ifstream(entry.path() / "comm"), comm);
        if (comm == "systemd-udevd") return true;
    }
    return false;
}

constexpr const char* kNoDeviceManager =
    "systemd-udevd is not running, so this machine cannot show the device manager's probes "
    "(scripts/test.sh starts it when run as root)";

TEST(UnderTheDeviceManager, WholeInstallsBackToBackAllSucceed) {
    if (!device_manager_running()) GTEST_SKIP() << kNoDeviceManager;
    const installtest::Baseline& base = installtest::SharedBaseline();
    const std::string disk = base.fresh_disk("disk.img");
    QUORBEL_REQUIRE_LOOP(loop, disk, 2048);
    for (int round = 1; round <= kRounds; round++) {
        SCOPED_TRACE("install " + std::to_string(round));
        InstallRun run = installtest::RunInstall(base.setup(loop->path()));
        ASSERT_EQ(run.result.exit_status, 0) << installtest::Said(run.result);
        installtest::ExpectFinishedDisk(disk);
    }
}

TEST(UnderTheDeviceManager, AddingABootLoaderThenListingAllSucceed) {
    if (!device_manager_running()) GTEST_SKIP() << kNoDeviceManager;
    const installtest::Baseline& base = installtest::SharedBaseline();
    const std::string disk = base.fresh_disk("disk.img");
    QUORBEL_REQUIRE_LOOP(loop, disk, 2048);
    testsupport::TempDir dir;
    const std::string loader = dir.file("loader.bin");
    std::ofstream(loader, std::ios::binary) << std::string(5000, '\x5a');
    auto skarpel = [&](std::vector<std::string> options) {
        options.insert(options.begin(), {testsupport::bin_path("skarpel"), "0"});
        return testsupport::run_program(options, "", {{"QUORBEL_DRIVES", loop->path()}});
    };
    for (int round = 1; round <= kRounds; round++) {
        SCOPED_TRACE("round " + std::to_string(round));
        ProgramResult added = skarpel({"-ab", loader});
        ASSERT_EQ(added.exit_status, 0) << installtest::Said(added);
        ProgramResult listed = skarpel({"-l"});
        ASSERT_EQ(listed.exit_status, 0) << installtest::Said(listed);
        EXPECT_NE(listed.out.find("Third-party bootloader - 5000 bytes"), std::string::npos) << listed.out;
        ProgramResult removed = skarpel({"-d"});
        ASSERT_EQ(removed.exit_status, 0) << installtest::Said(removed);
        EXPECT_TRUE(removed.err.ends_with("[INFO] Bootloader removed.\n")) << removed.err;
    }
}

}  // namespace
