// The install sequence (RunInstall), every step one after the other, on a real block device with
// 2048-byte sectors holding a simulated iPod with a real FAT32 data partition.
#include <algorithm>
#include <filesystem>
#include <map>
#include <string>

#include "installer/engine_internal.h"
#include "installer/install_sequence.h"
#include "tests/installer/engine_fixture.h"
#include "tests/support/checkers.h"
#include "tests/support/loop_device.h"
#include "tests/support/run_program.h"
#include "tests/support/simulated_ipod.h"

namespace {

using namespace enginetest;
namespace fs = std::filesystem;

// The disk is 163,840 sectors of 2048 bytes. The Linux partition starts at sector 32,130 (32,130 *
// 2048 = 65,802,240) and the data partition runs from sector 48,195 to the end. These values must
// agree with the sector numbers expected of sfdisk below: 163,840 - 48,195 = 115,645.
constexpr uint64_t kDiskBytes = 320ull << 20;
constexpr uint64_t kLinuxStart = 65802240;
constexpr uint64_t kDataStart = 98703360;  // sector 48,195

// What the install sequence tells its observer.
struct StepRecorder : installer::InstallObserver {
    bool ConfirmDisk(const std::string& identity) override {
        confirmed = identity;
        return true;
    }
    void StepStarted(installer::InstallStep step) override { steps.push_back(installer::StepName(step)); }
    void StepProgress(installer::InstallStep step, uint64_t done, uint64_t total) override {
        // Kept as a share of the total, so steps of different lengths can be held to the same end
        // value; done equal to total gives exactly 1.0.
        progress[installer::StepName(step)].push_back(static_cast<double>(done) / static_cast<double>(total));
    }
    std::string confirmed;
    std::vector<std::string> steps;
    std::map<std::string, std::vector<double>> progress;
};

TEST(InstallOnLoopDevice, EveryStepOnABlockDeviceWith2048ByteSectors) {
    if (!fs::exists(patcher_file())) GTEST_SKIP() << "the carried patching tool was not built";
    testsupport::TempDir dir;
    EngineSession session{dir};
    const std::string image = dir.file("ipod.img");
    testsupport::build_simulated_video_ipod(image, kDiskBytes);
    // Sectors 1 to 62, between sector zero and the first partition at sector 63 (63 * 2048 =
    // 129,024). Sector zero is left out because the install rewrites it. Both digests must be
    // taken before the install, as they are what the disk is compared with afterwards.
    const std::string gap_before = testsupport::digest_of_range(image, 2048, 129024 - 2048);
    const std::string data_before = testsupport::digest_of_range(image, kDataStart, kDiskBytes - kDataStart);
    QUORBEL_REQUIRE_LOOP(loop, image, 2048);
    session.set_drives(loop->path());
    session.program = dir.file("program");
    // The real root image goes behind the tiny ELF program, not the synthetic one, because the
    // Linux partition is later compared with the same file.
    write_program(session.program, testsupport::read_whole_file(root_image_file()));

    ASSERT_EQ(FindIpod(session), 0);
    ASSERT_EQ(MakeTempFileNames(session), 1) << InstallFailureReason(session);
    fs::create_directory(dir.file("state"));
    fs::permissions(dir.file("state"), fs::perms::owner_all);
    setenv("XDG_STATE_HOME", dir.file("state").c_str(), 1);
    StepRecorder recorder;
    const installer::InstallResult result = installer::RunInstall(session, {0}, recorder);
    // Unset before the assertion, which leaves the test when it fails; the session's destructor
    // does not clear this variable.
    unsetenv("XDG_STATE_HOME");
    ASSERT_TRUE(result.installed()) << result.reason;
    // Comparing the whole list fails on a missing, extra, repeated or reordered step.
    EXPECT_EQ(recorder.steps,
              (std::vector<std::string>{"PrepareSectorZero", "FinishImageMove", "BackUpSystemArea", "WriteImageToDevice",
                                        "RunPatcher", "DeleteTempFiles", "WriteRootImage", "CheckInstall"}));
    // A match at position 0 means the identity begins with the device path. The " (" ends the
    // path, so /dev/loop1 does not pass for /dev/loop10.
    EXPECT_EQ(recorder.confirmed.rfind(loop->path() + " (", 0), 0u) << recorder.confirmed;
    // The long transfers say how far they are, forward only, up to their end.
    for (const char* step : {"BackUpSystemArea", "WriteRootImage", "CheckInstall"}) {
        // A step that never reported gets an empty list here, which the next check catches.
        const std::vector<double>& shares = recorder.progress[step];
        ASSERT_FALSE(shares.empty()) << step;
        EXPECT_TRUE(std::is_sorted(shares.begin(), shares.end())) << step;
        EXPECT_EQ(shares.back(), 1.0) << step;
    }
    // The log names the disk and every step.
    const std::vector<uint8_t> log_bytes = testsupport::read_whole_file(result.log_path);
    const std::string log(log_bytes.begin(), log_bytes.end());
    for (const std::string& line : {"disk: " + loop->path() + " (", std::string("step PrepareSectorZero: ok ("),
                                   std::string("step BackUpSystemArea: ok ("),
                                   std::string("step WriteImageToDevice: ok ("), std::string("step RunPatcher: ok ("), std::string("step WriteRootImage: ok ("),
                                   std::string("result: The installation completed successfully")})
        EXPECT_NE(log.find(line), std::string::npos) << line << " is missing from\n" << log;
    // Checked while the session still lives, since its destructor deletes the temporary files too
    // and would hide leftovers.
    EXPECT_TRUE(fs::is_empty(session.temp_dir()));
    EXPECT_EQ(FindIpod(session), 0);  // found again after the install

    // The partition table as an independent reader sees it on the device.
    testsupport::ProgramResult dump = testsupport::run_program({"sfdisk", "--dump", loop->path()});
    ASSERT_EQ(dump.exit_status, 0) << dump.err;
    EXPECT_NE(dump.out.find("sector-size: 2048"), std::string::npos) << dump.out;
    EXPECT_NE(dump.out.find("start=          63, size=       32067, type=0"), std::string::npos) << dump.out;
    EXPECT_NE(dump.out.find("start=       48195, size=      115645, type=b"), std::string::npos) << dump.out;
    EXPECT_NE(dump.out.find("start=       32130, size=       16065, type=83"), std::string::npos) << dump.out;
    // From here on the backing file is read directly, so the device is released first.
    ASSERT_TRUE(loop->detach());

    // The Linux partition holds the root image, the music is where it was.
    EXPECT_EQ(testsupport::digest_of_range(image, kLinuxStart, RootImageSize),
              testsupport::digest_of_range(root_image_file(), 0, RootImageSize));
    EXPECT_EQ(testsupport::digest_of_range(image, kDataStart, kDiskBytes - kDataStart), data_before);
    EXPECT_EQ(testsupport::digest_of_range(image, 2048, 129024 - 2048), gap_before);
    const std::vector<uint8_t> sample = testsupport::simulated_sample_file_contents();
    EXPECT_EQ(testsupport::extract_fat_file(image, "HELLO.TXT"), std::string(sample.begin(), sample.end()));
    testsupport::ProgramResult fsck = testsupport::fsck_vfat_at(image, kDataStart, kDiskBytes - kDataStart);
    EXPECT_EQ(fsck.exit_status, 0) << fsck.out << fsck.err;

    // The boot loader sits behind the main firmware.
    const auto layout = testsupport::ipod_image_layout(ipod_spec(kDiskBytes));
    // In the 40-byte directory entry, 0x18 holds the firmware's length rounded up to a sector,
    // where the loader begins, and 0x10 the length of both together. With 8,192 bytes of firmware
    // and a loader of 5,000, 0x10 would hold 13,192 and the difference is the loader's size.
    const std::vector<uint8_t> entry = testsupport::read_file_bytes(image, layout.dir_position, 40);
    const uint32_t firmware = testsupport::get_le32(entry, 0x18);
    EXPECT_NE(firmware, 0u);
    EXPECT_EQ(testsupport::get_le32(entry, 0x10) - firmware, testsupport::file_size(loader_file()));
}

}  // namespace
