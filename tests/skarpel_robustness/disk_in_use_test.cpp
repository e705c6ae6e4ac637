// A disk that something else is using is refused before anything is written,
// with the disk layer's line and then a line that names the user and says what
// to do: another skarpel left at its question (on an image file, and on a loop
// device, where it also holds the kernel's exclusive claim), and a mounted
// partition of the iPod.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/disk_users.h"
#include "tests/support/disk_bytes.h"
#include "tests/support/ipod_image.h"
#include "tests/support/loop_device.h"
#include "tests/support/run_program.h"
#include "tests/support/temp_dir.h"

extern char** environ;

namespace {

using testsupport::ProgramResult;

constexpr uint64_t kSector = 2048;
constexpr uint64_t kDataSectors = 512;  // room for a small ext2 file system
const uint64_t kDataStart = testsupport::simulated_data_start_sector * kSector;
const std::string kBusy = " Error locking disk: Device or resource busy\n";
const std::string kQuestion = "Do you wish to install the velkor bootloader? (y/n) :";

std::string after_banner(const std::string& err) { return err.substr(err.find('\n') + 1); }

// skarpel left at its question in another terminal: until the question is
// answered it holds the disk open and locked.  Its answer is the end of the
// input, so it then declines and ends by itself.
class SkarpelAtItsQuestion {
public:
    explicit SkarpelAtItsQuestion(const std::string& drives) {
        int in[2], out[2];
        if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return;
        std::string program = testsupport::bin_path("skarpel");
        std::vector<std::string> env_text = {"QUORBEL_DRIVES=" + drives};
        for (char** e = environ; *e; ++e)
            if (std::string(*e).rfind("QUORBEL_DRIVES=", 0) != 0) env_text.push_back(*e);
        std::vector<char*> env;
        for (std::string& entry : env_text) env.push_back(entry.data());
        env.push_back(nullptr);
        pid_ = ::fork();
        if (pid_ == 0) {
            int quiet = ::open("/dev/null", O_WRONLY);
            if (::dup2(in[0], 0) < 0 || ::dup2(out[1], 1) < 0 || ::dup2(quiet, 2) < 0) ::_exit(127);
            char* argv[] = {const_cast<char*>("skarpel"), const_cast<char*>("0"), nullptr};
            ::execve(program.c_str(), argv, env.data());
            ::_exit(127);
        }
        ::close(in[0]);
        ::close(out[1]);
        answer_ = in[1];
        output_ = out[0];
    }
    ~SkarpelAtItsQuestion() {
        if (pid_ > 0 && finish() < 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        if (output_ >= 0) ::close(output_);
    }
    SkarpelAtItsQuestion(const SkarpelAtItsQuestion&) = delete;
    SkarpelAtItsQuestion& operator=(const SkarpelAtItsQuestion&) = delete;

    // True once the question is on its output: the disk is then locked.
    bool wait_for_question() {
        std::string seen;
        char buffer[4096];
        while (seen.find(kQuestion) == std::string::npos) {
            ssize_t n = ::read(output_, buffer, sizeof buffer);
            if (n <= 0) return false;
            seen.append(buffer, static_cast<size_t>(n));
        }
        return true;
    }
    long pid() const { return static_cast<long>(pid_); }

    // Ends the input and waits (at most ten seconds) for it to end; its exit
    // status, or -1 when it did not end.
    int finish() {
        if (answer_ >= 0) ::close(answer_);
        answer_ = -1;
        for (int waited = 0; waited < 1000; waited++) {
            int status = 0;
            if (::waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return -1;
    }

private:
    pid_t pid_ = -1;
    int answer_ = -1, output_ = -1;
};

// A command's result, or the reason it failed, for skip messages.
std::string failure_of(const ProgramResult& r) { return r.out + r.err + " (exit " + std::to_string(r.exit_status) + ")"; }

class Mount {
public:
    Mount(const std::string& device, const std::string& folder) : folder_(folder) {
        std::filesystem::create_directory(folder);
        result_ = testsupport::run_program({"mount", "-t", "ext2", device, folder});
    }
    ~Mount() {
        if (result_.exit_status == 0) testsupport::run_program({"umount", folder_});
    }
    const ProgramResult& result() const { return result_; }

private:
    std::string folder_;
    ProgramResult result_;
};

class DiskInUse : public testing::Test {
protected:
    void SetUp() override {
        testsupport::build_ipod_image(image_, testsupport::video_ipod_spec(kDataStart + kDataSectors * kSector));
    }

    // Everything skarpel may write: sector zero and partition 0.
    std::string writable_part() const { return testsupport::digest_of_range(image_, 0, kDataStart); }

    ProgramResult skarpel(const std::string& drives, const std::vector<std::string>& options) const {
        std::vector<std::string> args = {testsupport::bin_path("skarpel"), "0"};
        args.insert(args.end(), options.begin(), options.end());
        return testsupport::run_program(args, "", {{"QUORBEL_DRIVES", drives}});
    }

    // A writing action on a disk in use: refused at the first lock, with the
    // reason, and nothing written.
    void expect_refused(const std::string& drives, const std::string& reason) const {
        std::string before = writable_part();
        ProgramResult r = skarpel(drives, {"--install"});
        EXPECT_EQ(r.exit_status, 1);
        EXPECT_EQ(r.out, kBusy);
        EXPECT_EQ(after_banner(r.err), reason);
        EXPECT_EQ(writable_part(), before);
    }

    void expect_held_by_waiting_skarpel(const std::string& drives) const {
        SkarpelAtItsQuestion holder(drives);
        ASSERT_TRUE(holder.wait_for_question());
        expect_refused(drives, "[ERR]  Another program (skarpel, process " + std::to_string(holder.pid()) +
                                   ", user root) is using this disk: close it and try again.\n");
        EXPECT_EQ(holder.finish(), 0);
        // Once it has ended, the disk is free again.
        ProgramResult listing = skarpel(drives, {"-l"});
        EXPECT_EQ(listing.exit_status, 0) << listing.out << listing.err;
    }

    testsupport::TempDir dir_;
    std::string image_ = dir_.file("ipod.img");
};

TEST_F(DiskInUse, AnImageFileHeldByAnotherSkarpelIsRefusedWithItsName) {
    expect_held_by_waiting_skarpel(image_ + "@2048");
}

TEST_F(DiskInUse, ALoopDeviceClaimedByAnotherSkarpelIsRefusedWithItsName) {
    QUORBEL_REQUIRE_LOOP(loop, image_, 2048);
    expect_held_by_waiting_skarpel(loop->path());
}

TEST_F(DiskInUse, AMountedPartitionIsRefusedWithItsMountPoint) {
    QUORBEL_REQUIRE_LOOP(loop, image_, 2048);
    testsupport::PartitionDevices partitions(loop->path());
    std::string data = loop->path() + "p2";
    if (!partitions.has(2))
        GTEST_SKIP() << "no partition devices for " << loop->path() << ": " << partitions.failure();
    ProgramResult made = testsupport::run_program({"mke2fs", "-q", "-F", "-b", "4096", data});
    ASSERT_EQ(made.exit_status, 0) << failure_of(made);
    std::string folder = dir_.file("iPod music");  // a blank in the mount point, as the user named it
    Mount mount(data, folder);
    if (mount.result().exit_status != 0) GTEST_SKIP() << "cannot mount ext2 here: " << failure_of(mount.result());

    expect_refused(loop->path(), "[ERR]  Partition " + data + " of this disk is mounted at " + folder +
                                     ": unmount it and try again.\n");
}

// Devices built on the disk (a device-mapper target over a partition, and
// one over that) are found through the holders folders, with their mounts,
// also where the mount table names the source rather than the device number.
// The container cannot make such devices, so the tree is written out here as
// sysfs shows it.
TEST(DiskUsers, StackedDevicesAndMountsAreFoundThroughTheBlockDeviceTree) {
    testsupport::TempDir dir;
    namespace fs = std::filesystem;
    fs::path sys = dir.path();
    auto device = [&](const std::string& folder, const std::string& dev, bool partition) {
        fs::create_directories(sys / folder / "holders");
        std::ofstream(sys / folder / "dev") << dev << "\n";
        if (partition) std::ofstream(sys / folder / "partition") << "1\n";
    };
    device("block/loop3", "7:3", false);
    device("block/loop3/loop3p1", "259:4", true);
    device("block/loop3/loop3p2", "259:5", true);
    device("block/dm-0", "253:0", false);
    device("block/dm-1", "253:1", false);
    fs::create_directories(sys / "dev/block");
    fs::create_directory_symlink("../../block/loop3", sys / "dev/block/7:3");
    fs::create_directory_symlink("../../../../block/dm-0", sys / "block/loop3/loop3p2/holders/dm-0");
    fs::create_directory_symlink("../../dm-1", sys / "block/dm-0/holders/dm-1");
    std::string mountinfo = dir.file("mountinfo");
    std::ofstream(mountinfo) << "22 1 8:1 / / rw,relatime - ext4 /dev/sda1 rw\n"
                                "30 22 259:4 / /media/fw rw - vfat /dev/loop3p1 rw\n"
                                "31 22 253:1 / /media/my\\040music rw,relatime shared:1 - ext4 /dev/mapper/m rw\n"
                                "32 22 0:45 / /media/whole rw - btrfs /dev/loop3 rw\n";

    platform::DiskUsers users = platform::find_block_device_users(7, 3, sys.string(), mountinfo);
    ASSERT_EQ(users.mounts.size(), 3u);
    EXPECT_EQ(users.mounts[0].device, "/dev/loop3p1");
    EXPECT_EQ(users.mounts[0].part, platform::DiskPart::partition);
    EXPECT_EQ(users.mounts[0].mount_point, "/media/fw");
    EXPECT_EQ(users.mounts[1].device, "/dev/dm-1");
    EXPECT_EQ(users.mounts[1].part, platform::DiskPart::stacked);
    EXPECT_EQ(users.mounts[1].mount_point, "/media/my music");
    EXPECT_EQ(users.mounts[2].device, "/dev/loop3");
    EXPECT_EQ(users.mounts[2].part, platform::DiskPart::whole_disk);
    EXPECT_EQ(users.stacked_devices, (std::vector<std::string>{"/dev/dm-0", "/dev/dm-1"}));

    // Another disk of the same tree has no users.
    EXPECT_TRUE(platform::find_block_device_users(7, 4, sys.string(), mountinfo).mounts.empty());
}

}  // namespace
