// RunPatcher: the carried tool really puts the boot loader into an iPod, the
// batch file holds the one line, and a tool that fails, cannot run or is given
// no drive number is reported as a failure.
#include <sys/mount.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "installer/engine_internal.h"
#include "tests/installer/engine_fixture.h"
#include "tests/support/text_files.h"

namespace {

using testsupport::read_text;

using namespace enginetest;
namespace fs = std::filesystem;

constexpr uint64_t kDiskBytes = 100ull << 20;

class PatcherLaunch : public ::testing::Test {
protected:
    testsupport::TempDir dir;
    EngineSession session{dir};
    std::string disk = dir.file("ipod.img");
    testsupport::IpodImageSpec spec = ipod_spec(kDiskBytes);

    void SetUp() override {
        if (!fs::exists(patcher_file())) GTEST_SKIP() << "the carried patching tool was not built: " << patcher_file();
        session.program = dir.file("program");
        write_program(session.program, synthetic_root_image());
        ASSERT_EQ(MakeTempFileNames(session), 1) << InstallFailureReason(session);
    }

    // The iPod is drive 2, behind two ordinary disks.
    void make_ipod_drive_two() {
        testsupport::build_ipod_image(disk, spec);
        for (const char* name : {"disk0", "disk1"})
            testsupport::write_whole_file(dir.file(name), std::vector<uint8_t>(4096));
        session.set_drives(dir.file("disk0") + "@2048:" + dir.file("disk1") + "@2048:" + disk + "@2048");
    }

    void write_new_sector_zero() {
        ASSERT_EQ(PrepareSectorZero(session, table_drive(2)), 1) << InstallFailureReason(session);
        ASSERT_EQ(BackUpSystemArea(session, table_drive(2)), 1) << InstallFailureReason(session);
        ASSERT_EQ(WriteImageToDevice(session, table_drive(2)), 1) << InstallFailureReason(session);
    }

    uint32_t directory_field(int entry, size_t offset) {
        const auto layout = testsupport::ipod_image_layout(spec);
        return testsupport::get_le32(testsupport::read_file_bytes(disk, layout.dir_position + 40 * entry, 40), offset);
    }
};

TEST_F(PatcherLaunch, PutsTheBootLoaderIntoTheIpod) {
    make_ipod_drive_two();
    write_new_sector_zero();
    const std::string cwd = fs::current_path();
    const int pumps_before = session.pumps;

    ASSERT_EQ(RunPatcher(session, table_drive(2)), 1) << InstallFailureReason(session);

    EXPECT_EQ(read_text(session.BatchPath),
              std::string(session.PatcherPath) + " 2 -ab " + session.LoaderPath + "\r\n");
    EXPECT_NE(read_text(installer::PatcherLogPath(session))
                  .find(std::string("[INFO] Bootloader ") + session.LoaderPath + " written to device.\n"),
              std::string::npos);
    EXPECT_GT(session.pumps, pumps_before);  // the window stayed alive while the tool ran
    EXPECT_EQ(fs::current_path(), cwd);

    // Entry 0 now carries the boot loader behind the firmware, and the loader's
    // bytes are on the disk where the entry says.
    const uint32_t firmware = static_cast<uint32_t>(testsupport::align_up(spec.images[0].len, 2048));
    const uint64_t loader_size = testsupport::file_size(loader_file());
    EXPECT_EQ(directory_field(0, 0x18), firmware);
    EXPECT_EQ(directory_field(0, 0x10), firmware + loader_size);
    const auto layout = testsupport::ipod_image_layout(spec);
    EXPECT_EQ(testsupport::read_file_bytes(disk, layout.fw_offset + spec.images[0].devOffset + firmware, loader_size),
              testsupport::read_whole_file(loader_file()));
}

TEST_F(PatcherLaunch, AToolThatFailsIsReported) {
    struct Case {
        const char* what;
        std::function<void(testsupport::IpodImageSpec&)> change;
        const char* reason;
        const char* read_back;  // what the reason says the disk holds
    };
    const std::vector<Case> cases = {
        // The tool stops early with a non-zero status.
        {"no firmware", [](testsupport::IpodImageSpec& s) { s.firmware_header = false; }, "exit status 1: [ERR]",
         "the firmware directory could not be read back"},
        // The tool's action fails; the disk read back shows no boot loader.
        {"firmware too large for the tool",
         [](testsupport::IpodImageSpec& s) {
             s.images.resize(1);
             s.images[0].len = 0x7FF000;
         },
         "[ERR]  --add-bootloader failed.", "the firmware directory read back shows no boot loader in image 0"},
    };
    for (const Case& c : cases) {
        spec = ipod_spec(kDiskBytes);
        c.change(spec);
        make_ipod_drive_two();
        const DiskState before = disk_state(disk, kDiskBytes);
        EXPECT_EQ(RunPatcher(session, table_drive(2)), 0) << c.what;
        EXPECT_NE(InstallFailureReason(session).find(c.reason), std::string::npos) << c.what << ": "
            << InstallFailureReason(session);
        EXPECT_NE(InstallFailureReason(session).find(c.read_back), std::string::npos) << InstallFailureReason(session);
        EXPECT_TRUE(InstallFailureReason(session).ends_with(
            "; the Linux partition was not written: run the installer again to finish the install"));
        EXPECT_EQ(disk_state(disk, kDiskBytes), before) << c.what;
    }
}

// A tool that fails on a disk whose entry 0 already holds our boot loader (an
// earlier run added it): the reason says what is there, not that it is missing.
TEST_F(PatcherLaunch, AFailureSaysWhatEntryZeroHolds) {
    make_ipod_drive_two();
    ASSERT_EQ(RunPatcher(session, table_drive(2)), 1) << InstallFailureReason(session);
    ASSERT_EQ(setenv("QUORBEL_FAULT_PLAN", "open:1+", 1), 0);
    const int result = RunPatcher(session, table_drive(2));
    unsetenv("QUORBEL_FAULT_PLAN");
    EXPECT_EQ(result, 0);
    EXPECT_NE(InstallFailureReason(session).find("the patching tool failed (exit status"), std::string::npos)
        << InstallFailureReason(session);
    EXPECT_NE(InstallFailureReason(session).find("read back shows the boot loader in image 0"), std::string::npos)
        << InstallFailureReason(session);
    EXPECT_EQ(InstallFailureReason(session).find("no boot loader"), std::string::npos) << InstallFailureReason(session);
}

TEST_F(PatcherLaunch, OnlyADriveNumberReachesTheTool) {
    make_ipod_drive_two();
    const DiskState before = disk_state(disk, kDiskBytes);
    for (int number : {-1, 27, 1000}) {
        installer::IpodDrive drive = table_drive(2);
        drive.number = number;
        EXPECT_EQ(RunPatcher(session, drive), 0) << number;
        EXPECT_NE(InstallFailureReason(session).find("is not a drive number"), std::string::npos)
            << InstallFailureReason(session);
    }
    EXPECT_FALSE(fs::exists(session.BatchPath));  // nothing was written or run
    EXPECT_FALSE(fs::exists(installer::PatcherLogPath(session)));
    EXPECT_EQ(disk_state(disk, kDiskBytes), before);
}

TEST_F(PatcherLaunch, SaysSoWhenTheToolCannotRunFromTheTemporaryDirectory) {
    const std::string noexec = dir.file("noexec");
    fs::create_directory(noexec);
    if (::mount("quorbel-test", noexec.c_str(), "tmpfs", MS_NOEXEC, "size=16m") != 0)
        GTEST_SKIP() << "cannot mount a noexec file system here: " << strerror(errno);
    struct Unmount {
        std::string path;
        ~Unmount() { ::umount2(path.c_str(), MNT_DETACH); }
    } unmount{noexec};

    DeleteTempFiles(session);
    setenv("TMPDIR", noexec.c_str(), 1);
    ASSERT_EQ(MakeTempFileNames(session), 1) << InstallFailureReason(session);
    make_ipod_drive_two();
    const DiskState before = disk_state(disk, kDiskBytes);

    EXPECT_EQ(PrepareSectorZero(session, table_drive(2)), 0);  // found out before anything is written
    EXPECT_NE(InstallFailureReason(session).find("mounted noexec"), std::string::npos) << InstallFailureReason(session);
    EXPECT_EQ(RunPatcher(session, table_drive(2)), 0);
    EXPECT_NE(InstallFailureReason(session).find("mounted noexec"), std::string::npos) << InstallFailureReason(session);
    EXPECT_EQ(disk_state(disk, kDiskBytes), before);
    DeleteTempFiles(session);
}

}  // namespace
