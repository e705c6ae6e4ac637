// A disk that another program holds only for a moment (as the device manager
// does when it probes a disk after a write) is waited for; a holder that stays
// past the wait is named and the action refused with nothing written; another
// copy of skarpel is refused without the wait.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/disk_bytes.h"
#include "tests/support/ipod_image.h"
#include "tests/support/loop_device.h"
#include "tests/support/run_program.h"
#include "tests/support/temp_dir.h"

namespace {

using testsupport::ProgramResult;

constexpr uint64_t kSector = 2048;
const uint64_t kDataStart = testsupport::simulated_data_start_sector * kSector;
const std::string kBusy = " Error locking disk: Device or resource busy\n";
constexpr const char* kHolderName = "probe-holder";

std::string after_banner(const std::string& err) { return err.substr(err.find('\n') + 1); }

// A process named kHolderName that holds a shared flock on `path` for
// `hold_ms` milliseconds (forever when negative), then ends.  The lock is
// held when the constructor returns.
class SharedFlockHolder {
public:
    SharedFlockHolder(const std::string& path, int hold_ms) {
        int ready[2];
        if (::pipe2(ready, O_CLOEXEC) != 0) return;
        pid_ = ::fork();
        if (pid_ == 0) {
            ::prctl(PR_SET_NAME, kHolderName);
            int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
            if (fd < 0 || ::flock(fd, LOCK_SH) != 0 || ::write(ready[1], "x", 1) != 1) ::_exit(1);
            if (hold_ms < 0) {
                for (;;) ::pause();
            }
            struct timespec hold = {hold_ms / 1000, (hold_ms % 1000) * 1000000L};
            while (::nanosleep(&hold, &hold) != 0) {
            }
            ::_exit(0);
        }
        ::close(ready[1]);
        char c = 0;
        held_ = pid_ > 0 && ::read(ready[0], &c, 1) == 1;
        ::close(ready[0]);
    }
    ~SharedFlockHolder() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
    SharedFlockHolder(const SharedFlockHolder&) = delete;
    SharedFlockHolder& operator=(const SharedFlockHolder&) = delete;

    bool held() const { return held_; }
    long pid() const { return static_cast<long>(pid_); }

private:
    pid_t pid_ = -1;
    bool held_ = false;
};

class DiskHolder : public testing::Test {
protected:
    void SetUp() override {
        testsupport::build_ipod_image(image_, testsupport::video_ipod_spec(kDataStart + 512 * kSector));
    }

    std::string writable_part() const { return testsupport::digest_of_range(image_, 0, kDataStart); }

    ProgramResult skarpel(const std::string& drives, const std::vector<std::string>& options) const {
        std::vector<std::string> args = {testsupport::bin_path("skarpel"), "0"};
        args.insert(args.end(), options.begin(), options.end());
        return testsupport::run_program(args, "", {{"QUORBEL_DRIVES", drives}});
    }

    testsupport::TempDir dir_;
    std::string image_ = dir_.file("ipod.img");
};

// Held for a second when the tool starts: it waits, then installs.
TEST_F(DiskHolder, AShortLivedHolderIsWaitedFor) {
    std::unique_ptr<testsupport::LoopDevice> loop = testsupport::LoopDevice::attach(image_, 2048);
    const std::string plain = dir_.file("plain.img");
    testsupport::build_ipod_image(plain, testsupport::video_ipod_spec(kDataStart + 512 * kSector));
    struct Case {
        const char* what;
        std::string path, drives;
    };
    std::vector<Case> cases = {{"an image file", plain, plain + "@2048"}};
    if (loop) cases.push_back({"a loop device", loop->path(), loop->path()});
    else std::printf("[ SKIPPED  ] the loop device: %s\n", testsupport::LoopDevice::unavailable_reason().c_str());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SharedFlockHolder holder(c.path, 1000);
        ASSERT_TRUE(holder.held());
        ProgramResult r = skarpel(c.drives, {"--install"});
        EXPECT_EQ(r.exit_status, 0) << r.out << r.err;
        ProgramResult listing = skarpel(c.drives, {"-l"});
        EXPECT_NE(listing.out.find("Third-party bootloader"), std::string::npos) << listing.out << listing.err;
    }
}

// Still there when the wait is over: refused, the holder named, nothing written.
TEST_F(DiskHolder, AHolderThatStaysIsNamedAndRefused) {
    QUORBEL_REQUIRE_LOOP(loop, image_, 2048);
    SharedFlockHolder holder(loop->path(), -1);
    ASSERT_TRUE(holder.held());
    const std::string before = writable_part();
    ProgramResult r = skarpel(loop->path(), {"--install"});
    EXPECT_NE(r.exit_status, 0);
    EXPECT_EQ(r.out, kBusy);
    EXPECT_EQ(after_banner(r.err), std::string("[ERR]  Another program (") + kHolderName + ", process " +
                                       std::to_string(holder.pid()) +
                                       ") is using this disk: close it and try again.\n");
    EXPECT_EQ(writable_part(), before);
}

// Another skarpel holds the disk for its whole run: no use waiting for it.
// Its refusal comes long before the wait for a short-lived holder would end.
TEST_F(DiskHolder, AnotherSkarpelIsRefusedWithoutTheWait) {
    QUORBEL_REQUIRE_LOOP(loop, image_, 2048);
    int answer[2], output[2];
    ASSERT_EQ(::pipe2(answer, O_CLOEXEC), 0);
    ASSERT_EQ(::pipe2(output, O_CLOEXEC), 0);
    // The first skarpel asks its question and waits for an answer on a pipe
    // this test keeps open; meanwhile it holds the disk.
    pid_t first = ::fork();
    if (first == 0) {
        int quiet = ::open("/dev/null", O_WRONLY);
        if (::dup2(answer[0], 0) < 0 || ::dup2(output[1], 1) < 0 || quiet < 0 || ::dup2(quiet, 2) < 0) ::_exit(127);
        ::setenv("QUORBEL_DRIVES", loop->path().c_str(), 1);
        std::string program = testsupport::bin_path("skarpel");
        ::execl(program.c_str(), "skarpel", "0", static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ::close(answer[0]);
    ::close(output[1]);
    std::string seen;
    char buffer[4096];
    ssize_t got = 0;
    while (seen.find("(y/n)") == std::string::npos && (got = ::read(output[0], buffer, sizeof buffer)) > 0)
        seen.append(buffer, static_cast<size_t>(got));
    const auto start = std::chrono::steady_clock::now();
    ProgramResult r = skarpel(loop->path(), {"-l"});
    const auto took = std::chrono::steady_clock::now() - start;
    ::close(answer[1]);  // the first skarpel reads the end of its input and declines
    ::close(output[0]);
    ::waitpid(first, nullptr, 0);
    ASSERT_NE(seen.find("(y/n)"), std::string::npos) << seen;
    EXPECT_NE(r.exit_status, 0);
    EXPECT_LT(took, std::chrono::seconds(5));
    EXPECT_EQ(r.out, kBusy);
    EXPECT_EQ(after_banner(r.err), "[ERR]  Another program (skarpel, process " + std::to_string(first) +
                                       ") is using this disk: close it and try again.\n");
}

}  // namespace
