// An iPod that something else is using is refused by the whole install before
// anything is written to it, with a reason that names what holds it and says
// what to do: a mounted partition (on a loop device with 2048-byte sectors),
// and another program holding the disk (the kernel's exclusive claim on a
// loop device, a lock on an image file).  Once the user has done what the
// reason says, the same install completes.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "tests/install_robustness/install_harness.h"
#include "tests/support/loop_device.h"
#include "tests/support/run_program.h"

namespace {

using installtest::DiskRegions;
using installtest::InstallRun;
using testsupport::ProgramResult;

// A program that holds the disk until it is told to let go: it opens the
// path (with O_EXCL on a block device, the kernel's exclusive claim; with an
// exclusive flock on an image file) under a name of its own.
class DiskHolder {
public:
    DiskHolder(const std::string& path, const char* name) {
        int ready[2], release[2];
        if (::pipe2(ready, O_CLOEXEC) != 0 || ::pipe2(release, O_CLOEXEC) != 0) return;
        pid_ = ::fork();
        if (pid_ == 0) {
            // Only the test's end of the release pipe may keep it open.
            ::close(ready[0]);
            ::close(release[1]);
            ::prctl(PR_SET_NAME, name);
            struct stat st {};
            const bool block = ::stat(path.c_str(), &st) == 0 && S_ISBLK(st.st_mode);
            const int fd = ::open(path.c_str(), O_RDONLY | (block ? O_EXCL : 0));
            if (fd < 0 || (!block && ::flock(fd, LOCK_EX) != 0)) ::_exit(1);
            char byte = 1;
            if (::write(ready[1], &byte, 1) != 1) ::_exit(1);
            ssize_t ignored = ::read(release[0], &byte, 1);  // until the test lets go
            (void)ignored;
            ::_exit(0);
        }
        ::close(ready[1]);
        ::close(release[0]);
        char byte = 0;
        held_ = ::read(ready[0], &byte, 1) == 1;
        ::close(ready[0]);
        release_ = release[1];
    }
    ~DiskHolder() { let_go(); }
    DiskHolder(const DiskHolder&) = delete;
    DiskHolder& operator=(const DiskHolder&) = delete;

    bool held() const { return held_; }
    long pid() const { return static_cast<long>(pid_); }
    void let_go() {
        if (release_ >= 0) ::close(release_);
        release_ = -1;
        if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }

private:
    pid_t pid_ = -1;
    int release_ = -1;
    bool held_ = false;
};

class Mount {
public:
    Mount(const std::string& device, const std::string& folder) : folder_(folder) {
        std::filesystem::create_directory(folder);
        result_ = testsupport::run_program({"mount", "-t", "ext2", device, folder});
    }
    ~Mount() { unmount(); }
    const ProgramResult& result() const { return result_; }
    bool unmount() {
        if (result_.exit_status != 0) return true;
        result_.exit_status = -1;
        return testsupport::run_program({"umount", folder_}).exit_status == 0;
    }

private:
    std::string folder_;
    ProgramResult result_;
};

class InstallOnDiskInUse : public testing::Test {
protected:
    void SetUp() override { disk_ = base_.fresh_disk("disk.img"); }

    installtest::InstallSetup setup(const std::string& drives) const {
        return {drives, base_.temp_dir(), "", "", base_.data_home()};
    }

    // Refused before anything is written to the disk, with the reason; the
    // regions the install writes are as they were.
    void expect_refused(const std::string& drives, const std::string& reason) {
        const DiskRegions before = installtest::RegionsOf(disk_);
        InstallRun run = installtest::RunInstall(setup(drives));
        EXPECT_EQ(run.result.exit_status, installtest::kNothingWrittenStatus) << run.result.err;
        EXPECT_EQ(run.last_step(), "PrepareSectorZero") << run.result.out;
        EXPECT_NE(run.result.err.find(reason), std::string::npos) << run.result.err;
        EXPECT_NE(run.result.err.find("; nothing was written\nFailed In Installation\n"), std::string::npos)
            << run.result.err;
        const DiskRegions after = installtest::RegionsOf(disk_);
        EXPECT_EQ(after.sector_zero, before.sector_zero);
        EXPECT_EQ(after.firmware, before.firmware);
        EXPECT_EQ(after.linux_part, before.linux_part);
        EXPECT_TRUE(installtest::FolderEntries(base_.temp_dir()).empty());
    }

    void expect_installs(const std::string& drives) {
        InstallRun run = installtest::RunInstall(setup(drives));
        EXPECT_EQ(run.result.exit_status, 0) << run.result.err;
    }

    const installtest::Baseline& base_ = installtest::SharedBaseline();
    std::string disk_;
};

TEST_F(InstallOnDiskInUse, AMountedPartitionIsNamedWithItsMountPointAndTheInstallWaitsForTheUnmount) {
    QUORBEL_REQUIRE_LOOP(loop, disk_, 2048);
    testsupport::PartitionDevices partitions(loop->path());
    const std::string music = loop->path() + "p2";
    if (!partitions.has(2))
        GTEST_SKIP() << "no partition devices for " << loop->path() << ": " << partitions.failure();
    // The kernel here reads no FAT: an ext2 file system stands in for the
    // music partition while it is mounted.
    ProgramResult made = testsupport::run_program({"mke2fs", "-q", "-F", "-b", "2048", music});
    ASSERT_EQ(made.exit_status, 0) << installtest::Said(made);
    const std::string folder = base_.dir.file("iPod music");  // a blank, as a desktop names it
    Mount mount(music, folder);
    if (mount.result().exit_status != 0) GTEST_SKIP() << "cannot mount ext2 here: " << installtest::Said(mount.result());

    expect_refused(loop->path(), "cannot have " + loop->path() + " to itself: Device or resource busy; "
                                 "partition " + music + " of this disk is mounted at " + folder +
                                     ": unmount it and try again");

    // Done as told: the same install goes through, and the music partition
    // is still a sound file system.
    ASSERT_TRUE(mount.unmount());
    expect_installs(loop->path());
    ProgramResult fsck = testsupport::run_program({"e2fsck", "-fn", music});
    EXPECT_EQ(fsck.exit_status, 0) << installtest::Said(fsck);
}

TEST_F(InstallOnDiskInUse, AProgramHoldingTheDiskIsNamedAndTheInstallWaitsForIt) {
    struct Case {
        const char* what;
        bool loop_device;
    };
    for (const Case& c : {Case{"the kernel's claim on a loop device", true}, Case{"a lock on an image file", false}}) {
        SCOPED_TRACE(c.what);
        disk_ = base_.fresh_disk("disk.img");
        std::unique_ptr<testsupport::LoopDevice> loop;
        if (c.loop_device) {
            loop = testsupport::LoopDevice::attach(disk_, 2048);
            if (!loop) {
                std::printf("[ SKIPPED  ] %s: %s\n", c.what, testsupport::LoopDevice::unavailable_reason().c_str());
                continue;
            }
        }
        const std::string drives = c.loop_device ? loop->path() : disk_ + "@2048";
        DiskHolder holder(c.loop_device ? loop->path() : disk_, "music-player");
        ASSERT_TRUE(holder.held());
        expect_refused(drives, "Device or resource busy; another program (music-player, process " +
                                   std::to_string(holder.pid()) + ") is using this disk: close it and try again");
        holder.let_go();
        expect_installs(drives);
    }
}

}  // namespace
