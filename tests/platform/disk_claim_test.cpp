// The claim on a disk between real processes: one per disk whatever the
// disk's name, refused to a second process even when both share one open
// disk, gone with a killed holder, taken over by a program started under it
// only when it is really that disk's claim, made only by someone who may
// write the disk, and naming its holder's user.
#include "platform/disk_claim.h"

#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/disk_bytes.h"
#include "tests/support/text_files.h"
#include "tests/support/loop_device.h"
#include "tests/support/temp_dir.h"

namespace {

// What a process saw of a claim, as its exit status: 0 taken, 1 taken over
// from the program that started it, 2 refused and the holder named as
// `holder`, 3 refused without or with another holder, 4 anything else.
int claim_outcome(const platform::DriveLocation& drive, long holder) {
    std::optional<platform::DiskProgram> who;
    platform::DiskClaim claim = platform::claim_drive(drive, &who);
    if (claim.held()) return claim.inherited() ? 1 : 0;
    if (platform::last_error() != EBUSY) return 4;
    return who && who->pid == holder ? 2 : 3;
}

// Runs `act` in a child process and gives back its exit status.
int in_child(const std::function<int()>& act) {
    const pid_t pid = ::fork();
    if (pid == 0) ::_exit(act());
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 100;
}

platform::DriveLocation path_drive(const std::string& path) { return platform::parse_drive_entry(path + "@2048"); }

class DiskClaimTest : public testing::Test {
protected:
    void SetUp() override {
        image_ = dir_.file("ipod.img");
        other_ = dir_.file("other.img");
        testsupport::write_whole_file(image_, std::vector<uint8_t>(1 << 20, 0x5a));
        testsupport::write_whole_file(other_, std::vector<uint8_t>(1 << 20, 0xa5));
    }
    void TearDown() override { ::unsetenv(platform::kClaimVariable); }

    testsupport::TempDir dir_;
    std::string image_, other_;
};

// Every name of the disk gives its claim, held by this process, to nobody
// else; another disk's claim is free.
TEST_F(DiskClaimTest, EveryNameOfTheDiskMeetsTheOneClaim) {
    platform::DiskClaim mine = platform::claim_drive(path_drive(image_));
    ASSERT_TRUE(mine.held()) << platform::error_words(platform::last_error());
    const std::string key = platform::claim_key(path_drive(image_));
    const long me = ::getpid();

    ASSERT_EQ(::symlink(image_.c_str(), dir_.file("link.img").c_str()), 0);
    ASSERT_EQ(::link(image_.c_str(), dir_.file("hard.img").c_str()), 0);
    ::setenv("QUORBEL_DRIVES", (other_ + "@2048:" + image_ + "@2048").c_str(), 1);
    const int descriptor = ::open(image_.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(descriptor, 3);
    std::unique_ptr<testsupport::LoopDevice> loop = testsupport::LoopDevice::attach(image_);

    struct Case {
        std::string what;
        std::optional<platform::DriveLocation> drive;
    };
    std::vector<Case> cases = {
        {"the path", path_drive(image_)},
        {"a symbolic link", path_drive(dir_.file("link.img"))},
        {"a hard link", path_drive(dir_.file("hard.img"))},
        {"drive 1 of the table", platform::resolve_drive("\\\\.\\PhysicalDrive1")},
        {"fd:N", platform::resolve_drive("fd:" + std::to_string(descriptor) + "@2048")},
    };
    if (loop) cases.push_back({"a loop device over the image", platform::resolve_drive(loop->path())});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(c.drive);
        EXPECT_EQ(platform::claim_key(*c.drive), key);
        EXPECT_EQ(in_child([&] { return claim_outcome(*c.drive, me); }), 2)
            << "not refused, or the holder not named";
    }
    if (!loop) std::printf("[ SKIPPED  ] the loop device case: %s\n", testsupport::LoopDevice::unavailable_reason().c_str());

    EXPECT_NE(platform::claim_key(path_drive(other_)), key);
    EXPECT_EQ(in_child([&] { return claim_outcome(path_drive(other_), me); }), 0);
    ::unsetenv("QUORBEL_DRIVES");
    ::close(descriptor);

    mine.release();
    EXPECT_EQ(in_child([&] { return claim_outcome(path_drive(image_), me); }), 0) << "not let go";
}

// Two processes that share one open file description of the disk: the
// first's claim refuses the second.
TEST_F(DiskClaimTest, ProcessesSharingOneOpenDiskGetOneClaim) {
    const int descriptor = ::open(image_.c_str(), O_RDWR);
    ASSERT_GE(descriptor, 3);
    const platform::DriveLocation drive = *platform::resolve_drive("fd:" + std::to_string(descriptor) + "@2048");
    int ready[2], done[2];
    ASSERT_EQ(::pipe(ready), 0);
    ASSERT_EQ(::pipe(done), 0);
    const pid_t first = ::fork();
    if (first == 0) {
        platform::DiskClaim claim = platform::claim_drive(drive);
        const char held = claim.held() ? 'y' : 'n';
        if (::write(ready[1], &held, 1) != 1) ::_exit(1);
        char go = 0;
        ::_exit(::read(done[0], &go, 1) == 1 ? 0 : 1);
    }
    char held = 0;
    ASSERT_EQ(::read(ready[0], &held, 1), 1);
    EXPECT_EQ(held, 'y');
    EXPECT_EQ(in_child([&] { return claim_outcome(drive, first); }), 2);
    ASSERT_EQ(::write(done[1], "x", 1), 1);
    int status = 0;
    ::waitpid(first, &status, 0);
    EXPECT_EQ(in_child([&] { return claim_outcome(drive, first); }), 0) << "not let go with its holder";
    for (int fd : {ready[0], ready[1], done[0], done[1], descriptor}) ::close(fd);
}

// A holder killed by SIGKILL leaves no claim behind.
TEST_F(DiskClaimTest, AKilledHolderLeavesNoClaim) {
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t holder = ::fork();
    if (holder == 0) {
        platform::DiskClaim claim = platform::claim_drive(path_drive(image_));
        if (!claim.held() || ::write(ready[1], "y", 1) != 1) ::_exit(1);
        for (;;) ::pause();
    }
    char held = 0;
    ASSERT_EQ(::read(ready[0], &held, 1), 1);
    EXPECT_EQ(in_child([&] { return claim_outcome(path_drive(image_), holder); }), 2);
    ::kill(holder, SIGKILL);
    int status = 0;
    ::waitpid(holder, &status, 0);
    EXPECT_EQ(in_child([&] { return claim_outcome(path_drive(image_), holder); }), 0);
    ::close(ready[0]);
    ::close(ready[1]);
}

// A program started under a claim takes it over only when the variable names
// that very disk's claim; a claim of another disk, or any other descriptor,
// is not taken for it.
TEST_F(DiskClaimTest, OnlyTheDisksOwnClaimIsTakenOver) {
    platform::DiskClaim mine = platform::claim_drive(path_drive(image_));
    platform::DiskClaim other = platform::claim_drive(path_drive(other_));
    ASSERT_TRUE(mine.held() && other.held());
    const int plain = ::open(image_.c_str(), O_RDONLY);
    const platform::ClaimHandOver handed = platform::hand_down_claim(mine);
    const platform::ClaimHandOver elsewhere = platform::hand_down_claim(other);
    ASSERT_FALSE(handed.handed_down.empty());
    const std::string variable = std::string(platform::kClaimVariable) + "=";
    struct Case {
        std::string what, value;
        int outcome;
    } cases[] = {
        {"this disk's claim", handed.environment_entry.substr(variable.size()), 1},
        {"another disk's claim", elsewhere.environment_entry.substr(variable.size()), 2},
        {"the disk itself", std::to_string(plain), 2},
        {"no descriptor", "999", 2},
        {"not a number", "fd:3", 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A forked child has every descriptor of this process, as a program
        // started with them would.  One that took the claim over is named as
        // its holder to a third process; this one names itself again after.
        EXPECT_EQ(in_child([&] {
                      ::setenv(platform::kClaimVariable, c.value.c_str(), 1);
                      const long parent = ::getppid();
                      std::optional<platform::DiskProgram> who;
                      platform::DiskClaim claim = platform::claim_drive(path_drive(image_), &who);
                      if (!claim.held()) return platform::last_error() == EBUSY && who && who->pid == parent ? 2 : 3;
                      if (!claim.inherited()) return 0;
                      const long me = ::getpid();
                      ::unsetenv(platform::kClaimVariable);
                      return in_child([&] { return claim_outcome(path_drive(image_), me); }) == 2 ? 1 : 5;
                  }),
                  c.outcome);
        platform::renew_claim(mine);
    }
    ::close(plain);
}

// The unprivileged user of these tests.
constexpr uid_t kNobody = 65534;

bool become_nobody() {
    return ::setgroups(0, nullptr) == 0 && ::setresgid(kNobody, kNobody, kNobody) == 0 &&
           ::setresuid(kNobody, kNobody, kNobody) == 0;
}

std::string name_of(uid_t uid) {
    const passwd* entry = ::getpwuid(uid);
    return entry ? entry->pw_name : std::to_string(uid);
}

// A socket bound and listening to the claim name `key` would give, or -1.
int bind_claim_name(const std::string& key) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address {};
    address.sun_family = AF_UNIX;
    const std::string name = "quorbel-disk-claim/" + key;
    std::memcpy(address.sun_path + 1, name.data(), name.size());
    const socklen_t length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), length) != 0 || ::listen(fd, 4) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// A process of its own that runs `hold` and then waits until it is killed;
// its pid once `hold` has said 'y' down the pipe, -1 when it did not.
pid_t start_holder(const std::function<bool()>& hold) {
    int ready[2];
    if (::pipe(ready) != 0) return -1;
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(ready[0]);
        const char said = hold() ? 'y' : 'n';
        if (::write(ready[1], &said, 1) != 1) ::_exit(1);
        for (;;) ::pause();
    }
    ::close(ready[1]);
    char said = 0;
    const bool held = ::read(ready[0], &said, 1) == 1 && said == 'y';
    ::close(ready[0]);
    if (!held && pid > 0) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
    }
    return held ? pid : -1;
}

void stop_holder(pid_t pid) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
}

// Files an unprivileged user can reach: a folder open to everybody.
class ClaimBetweenUsers : public testing::Test {
protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "needs root, to run a process as another user";
        ASSERT_EQ(::chmod(dir_.path().c_str(), 0755), 0);
        image_ = dir_.file("ipod.img");
        testsupport::write_whole_file(image_, std::vector<uint8_t>(1 << 20, 0x5a));
    }

    testsupport::TempDir dir_;
    std::string image_;
};

// A user who may read the disk but not write it holds everything such a
// user can hold: the claim's name in every form the disk's names give, and
// record locks through a read-only descriptor.  Root's writer takes the
// claim all the same, by every name of the disk, and says once that it
// ignores the name.
TEST_F(ClaimBetweenUsers, OneWhoCannotWriteTheDiskStopsNoWriter) {
    ASSERT_EQ(::chmod(image_.c_str(), 0644), 0);
    std::unique_ptr<testsupport::LoopDevice> loop = testsupport::LoopDevice::attach(image_);
    std::vector<std::string> keys = {platform::claim_key(path_drive(image_))};
    std::vector<platform::DriveLocation> drives = {path_drive(image_)};
    if (loop) {
        struct stat st {};
        ASSERT_EQ(::stat(loop->path().c_str(), &st), 0);
        keys.push_back("b" + std::to_string(major(st.st_rdev)) + ":" + std::to_string(minor(st.st_rdev)));
        drives.push_back(*platform::resolve_drive(loop->path()));
    } else {
        std::printf("[ SKIPPED  ] the loop device case: %s\n", testsupport::LoopDevice::unavailable_reason().c_str());
    }
    // The user reads the image by its mode, and the loop device through a
    // read-only descriptor given to it (as the disk service gives one).
    const int loop_reader = loop ? ::open(loop->path().c_str(), O_RDONLY | O_CLOEXEC) : -1;
    const pid_t squatter = start_holder([&] {
        if (!become_nobody()) return false;
        for (const std::string& key : keys)
            if (bind_claim_name(key) < 0) return false;
        std::vector<int> readers = {::open(image_.c_str(), O_RDONLY)};
        if (loop) readers.push_back(loop_reader);
        for (const int fd : readers) {
            if (fd < 0) return false;
            struct flock whole {};
            whole.l_type = F_RDLCK;
            whole.l_whence = SEEK_SET;
            if (::fcntl(fd, F_OFD_SETLK, &whole) != 0) return false;
            // A write lock is refused on a read-only descriptor.
            whole.l_type = F_WRLCK;
            if (::fcntl(fd, F_OFD_SETLK, &whole) == 0 || errno != EBADF) return false;
        }
        return true;
    });
    if (loop_reader >= 0) ::close(loop_reader);
    ASSERT_GT(squatter, 0) << "the unprivileged holder could not set itself up";

    const std::string said = dir_.file("said.txt");
    const int outcome = in_child([&] {
        if (!std::freopen(said.c_str(), "w", stderr)) return 10;
        int refused = 0;
        for (const platform::DriveLocation& drive : drives)
            for (int again = 0; again < 2; ++again) refused += claim_outcome(drive, squatter) != 0;
        std::fflush(stderr);
        return refused;
    });
    stop_holder(squatter);
    EXPECT_EQ(outcome, 0) << "refused by a name or a read lock";
    const std::string text = testsupport::read_text(said);
    EXPECT_EQ(text, "[INFO] The claim on this disk held by a program that cannot write it (disk_claim_test, process " +
                        std::to_string(squatter) + ", user " + name_of(kNobody) + ") is ignored.\n");
}

// A user who may write the disk (an image file of their own) holds its
// claim: root is refused by every name of the disk, told that user, until
// the holder is killed.
TEST_F(ClaimBetweenUsers, AUserWhoMayWriteTheDiskKeepsRootOut) {
    ASSERT_EQ(::chown(image_.c_str(), kNobody, kNobody), 0);
    ASSERT_EQ(::chmod(image_.c_str(), 0600), 0);
    std::unique_ptr<testsupport::LoopDevice> loop = testsupport::LoopDevice::attach(image_);
    const pid_t holder = start_holder([&] {
        if (!become_nobody()) return false;
        static platform::DiskClaim claim;
        claim = platform::claim_drive(path_drive(image_));
        return claim.held();
    });
    ASSERT_GT(holder, 0) << "the user could not claim their own image";

    std::vector<std::pair<std::string, platform::DriveLocation>> names = {{"the path", path_drive(image_)}};
    if (loop) names.push_back({"a loop device over it", *platform::resolve_drive(loop->path())});
    for (const auto& [what, drive] : names) {
        SCOPED_TRACE(what);
        EXPECT_EQ(in_child([&] {
                      std::optional<platform::DiskProgram> who;
                      platform::DiskClaim claim = platform::claim_drive(drive, &who);
                      if (claim.held()) return 1;
                      if (platform::last_error() != EBUSY || !who) return 2;
                      return who->pid == holder && who->user == name_of(kNobody) ? 0 : 3;
                  }),
                  0);
    }
    stop_holder(holder);
    EXPECT_EQ(in_child([&] { return claim_outcome(path_drive(image_), holder); }), 0) << "not let go when killed";
}

}  // namespace
