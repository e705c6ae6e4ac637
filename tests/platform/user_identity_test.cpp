/*
 * Checks that ActingAsUser gives the calling thread another user's file rights until its scope
 * ends, while other threads keep root's. The fixture builds, as root, a closed and an open folder,
 * and the tests probe them through open_errno inside and outside the scope. Without root, SetUp
 * skips every test.
 */
#include "platform/user_identity.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "tests/support/temp_dir.h"

namespace {

constexpr uint32_t kNobody = 65534;

platform::InvokingUser nobody() {
    platform::InvokingUser user;
    user.uid = kNobody;
    user.gid = kNobody;
    user.name = "nobody";
    user.acting_for_other = true;
    return user;
}

// A folder only root may enter beside one open to everybody, each with a file.
class ActingAsUserTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "needs root: it takes another user's file-system identity";
        root_only_ = dir_.path() + "/root-only";
        open_ = dir_.path() + "/open";
        ASSERT_EQ(::mkdir(root_only_.c_str(), 0700), 0);
        ASSERT_EQ(::mkdir(open_.c_str(), 0777), 0);
        ASSERT_EQ(::chmod(open_.c_str(), 01777), 0);
        // Others need to pass through the scratch folder, or opening anything below it would fail
        // for the wrong reason.
        ASSERT_EQ(::chmod(dir_.path().c_str(), 0755), 0);
        // Readable by everybody, so a refusal comes from the folder's 0700 and not from the file.
        make_file(root_only_ + "/secret", 0644);
        // Readable by root's group only: root's supplementary groups must not
        // come along into the user's identity.
        make_file(open_ + "/group-root", 0640);
    }
    static void make_file(const std::string& path, mode_t mode) {
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL, mode);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::write(fd, "x", 1), 1);
        ::close(fd);
        // Sets the exact mode, as the process's mask may have cut the one given to open.
        ASSERT_EQ(::chmod(path.c_str(), mode), 0);
        ASSERT_EQ(::chown(path.c_str(), 0, 0), 0);
    }
    // Gives 0 when the file opens, otherwise the errno of the failure.
    static int open_errno(const std::string& path) {
        const int fd = ::open(path.c_str(), O_RDONLY);
        if (fd >= 0) {
            ::close(fd);
            return 0;
        }
        return errno;
    }

    testsupport::TempDir dir_;
    std::string root_only_, open_;
};

TEST_F(ActingAsUserTest, FileCallsAreCheckedAsTheUserAndWhatIsMadeIsTheirs) {
    {
        platform::ActingAsUser as_user(nobody());
        ASSERT_TRUE(as_user.ok());
        EXPECT_EQ(open_errno(root_only_ + "/secret"), EACCES);
        EXPECT_EQ(open_errno(open_ + "/group-root"), EACCES);
        const int fd = ::open((open_ + "/made").c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
        ASSERT_GE(fd, 0);
        ::close(fd);
    }
    struct stat made{};
    ASSERT_EQ(::stat((open_ + "/made").c_str(), &made), 0);
    EXPECT_EQ(made.st_uid, kNobody);
    EXPECT_EQ(made.st_gid, kNobody);
    // Root's own rights come back with the end of the scope.
    EXPECT_EQ(open_errno(root_only_ + "/secret"), 0);
    EXPECT_EQ(open_errno(open_ + "/group-root"), 0);
}

TEST_F(ActingAsUserTest, OtherThreadsKeepRootsRights) {
    std::mutex lock;
    std::condition_variable changed;
    bool scope_taken = false, other_done = false;
    // Neither success (0) nor an errno, so a thread that did not get to its check is noticed.
    int other_thread = -1;
    // Started before the scope: a thread started inside it would inherit the
    // user's identity, as every new thread takes its creator's.
    std::thread other([&] {
        std::unique_lock<std::mutex> held(lock);
        changed.wait(held, [&] { return scope_taken; });
        other_thread = open_errno(root_only_ + "/secret");
        other_done = true;
        changed.notify_all();
    });
    {
        platform::ActingAsUser as_user(nobody());
        // Not an ASSERT: returning here would destroy a thread not yet joined, which ends the
        // process.
        EXPECT_TRUE(as_user.ok());
        std::unique_lock<std::mutex> held(lock);
        scope_taken = true;
        changed.notify_all();
        // Waiting releases the mutex, so the other thread makes its attempt while this scope is
        // still in force.
        changed.wait(held, [&] { return other_done; });
        EXPECT_EQ(open_errno(root_only_ + "/secret"), EACCES);
    }
    other.join();
    EXPECT_EQ(other_thread, 0);
}

TEST_F(ActingAsUserTest, TheProcesssOwnUserChangesNothing) {
    // The uid is still kNobody: the flag alone decides that nothing changes.
    platform::InvokingUser self = nobody();
    self.acting_for_other = false;
    platform::ActingAsUser as_user(self);
    EXPECT_TRUE(as_user.ok());
    EXPECT_EQ(open_errno(root_only_ + "/secret"), 0);
}

}  // namespace
