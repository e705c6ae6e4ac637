/*
 * Exercises the making, opening, listing, renaming, locking and refusing of a user's data and
 * state folders on real directories in scratch folders. A test gets its InvokingUser from
 * invoking_user() under a changed environment, or fills one in by hand, and passes it on to the
 * folder calls. What those calls return is then compared with what the file system shows. The
 * environment belongs to the whole process, so the Environment objects must outlive the
 * invoking_user() call that reads it. The tests with root acting for another user skip themselves
 * when not run as root.
 */
#include "platform/user_folders.h"

#include <fstream>

#include <gtest/gtest.h>
#include <stdlib.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/temp_dir.h"

namespace {

namespace fs = std::filesystem;

// Used as user id and as group id. The malformed setting "65534x" further down is this number with
// a letter added, so the two change together.
constexpr uint32_t kNobody = 65534;

// Sets a variable for the length of a scope, or unsets it when the value is null, and puts the
// former state back at the end. Several in one scope are undone in reverse order.
struct Environment {
    Environment(const char* name, const char* value) : name_(name) {
        // The old value is copied before setenv, which may invalidate the pointer getenv returned.
        if (const char* old = getenv(name)) old_ = old, had_ = true;
        if (value)
            setenv(name, value, 1);
        else
            unsetenv(name);
    }
    ~Environment() {
        if (had_)
            setenv(name_, old_.c_str(), 1);
        else
            unsetenv(name_);
    }
    // The pointer is kept, not the text: the name must outlive the object, as the string literals
    // passed here do.
    const char* name_;
    std::string old_;
    // Tells a variable that was set but empty from one that was not set; old_ is empty in both
    // cases.
    bool had_ = false;
};

// lstat looks at a symbolic link itself instead of its target. A failure is reported without
// ending the test, and the caller then compares against a zeroed struct.
struct stat status_of(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
    return st;
}

// The process's own user with the home in a scratch folder.
platform::InvokingUser own_user_at(const std::string& home) {
    // The XDG variables are unset so that the defaults below the home apply, and the sudo and
    // pkexec ones so that a run under either still yields the process's own user. The result is
    // built before the destructors restore the environment.
    Environment set_home("HOME", home.c_str());
    Environment no_data("XDG_DATA_HOME", nullptr);
    Environment no_state("XDG_STATE_HOME", nullptr);
    Environment no_sudo("SUDO_UID", nullptr);
    Environment no_pkexec("PKEXEC_UID", nullptr);
    return platform::invoking_user();
}

TEST(UserFolders, MakesPrivateFoldersAndFilesBelowTheHome) {
    testsupport::TempDir home;
    const platform::InvokingUser user = own_user_at(home.path());
    EXPECT_FALSE(user.acting_for_other);

    platform::UserFolder folder = platform::open_user_folder(user, platform::UserBase::data, "quorbel/backups/one");
    ASSERT_TRUE(folder) << folder.problem;
    EXPECT_EQ(folder.path, home.path() + "/.local/share/quorbel/backups/one");
    // Every level is checked, since one call made them all. The mask 07777 drops the file type but
    // keeps the setuid, setgid and sticky bits, so 0700 also means that none of those is set.
    for (const char* made : {"/.local", "/.local/share", "/.local/share/quorbel", "/.local/share/quorbel/backups",
                             "/.local/share/quorbel/backups/one"})
        EXPECT_EQ(status_of(home.path() + made).st_mode & 07777, 0700u) << made;

    platform::FileHandle file = platform::create_user_file(folder, user, "manifest");
    ASSERT_NE(file, platform::kInvalidFileHandle);
    EXPECT_EQ(status_of(folder.path + "/manifest").st_mode & 07777, 0600u);
    EXPECT_TRUE(platform::sync_user_file(folder, file));
    platform::close_file(file);
    // A name that exists is never reused.
    EXPECT_EQ(platform::create_user_file(folder, user, "manifest"), platform::kInvalidFileHandle);
    // Read straight after the failed call, before another call can overwrite errno.
    EXPECT_EQ(errno, EEXIST);
    // This name would land in the parent folder, not in the one that was opened.
    EXPECT_EQ(platform::create_user_file(folder, user, "../escape"), platform::kInvalidFileHandle);

    // A new folder is made only when its name is free: two runs never share one.
    platform::UserFolder fresh = platform::create_user_folder(folder, user, "2026-12-15T10-54-31Z");
    ASSERT_TRUE(fresh) << fresh.problem;
    EXPECT_EQ(status_of(fresh.path).st_mode & 07777, 0700u);
    platform::UserFolder again = platform::create_user_folder(folder, user, "2026-12-15T10-54-31Z");
    EXPECT_FALSE(again);
    EXPECT_EQ(again.error, EEXIST) << again.problem;
    // Just the refusal is asked for here, not a particular error, as ".." is both an existing
    // entry and a way out.
    EXPECT_FALSE(platform::create_user_folder(folder, user, ".."));
    platform::close_user_folder(fresh);
    EXPECT_TRUE(platform::remove_user_entry(folder, "2026-12-15T10-54-31Z", true));
    EXPECT_FALSE(fs::exists(folder.path + "/2026-12-15T10-54-31Z"));
    platform::close_user_folder(folder);

    platform::UserFolder state = platform::open_user_folder(user, platform::UserBase::state, "quorbel");
    ASSERT_TRUE(state) << state.problem;
    EXPECT_EQ(state.path, home.path() + "/.local/state/quorbel");
    platform::close_user_folder(state);
}

// An absolute setting is taken as it stands, with no "/.local/share" added to it. A relative one
// counts as unset, so the state folder falls back to its place below the home.
TEST(UserFolders, OwnSettingsAreHonoured) {
    testsupport::TempDir home, elsewhere;
    Environment set_home("HOME", home.path().c_str());
    Environment data("XDG_DATA_HOME", elsewhere.path().c_str());
    Environment state("XDG_STATE_HOME", "relative/is/ignored");
    Environment no_sudo("SUDO_UID", nullptr);
    Environment no_pkexec("PKEXEC_UID", nullptr);
    const platform::InvokingUser user = platform::invoking_user();
    EXPECT_EQ(platform::user_base_path(user, platform::UserBase::data), elsewhere.path());
    EXPECT_EQ(platform::user_base_path(user, platform::UserBase::state), home.path() + "/.local/state");
}

// A data or state home the user names but that does not exist yet is made,
// every missing folder 0700, whatever the process's mask.
TEST(UserFolders, MissingOwnSettingIsMadePrivate) {
    testsupport::TempDir home, elsewhere;
    const std::string setting = elsewhere.path() + "/not/yet";
    Environment set_home("HOME", home.path().c_str());
    Environment data("XDG_DATA_HOME", setting.c_str());
    Environment no_sudo("SUDO_UID", nullptr);
    Environment no_pkexec("PKEXEC_UID", nullptr);
    const platform::InvokingUser user = platform::invoking_user();
    // With no mask to remove bits, a folder made with a wider mode would show it in the check
    // below. The mask is the process's, so it is restored before the first ASSERT, which could
    // leave the test early.
    const mode_t old_mask = ::umask(0);
    platform::UserFolder folder = platform::open_user_folder(user, platform::UserBase::data, "quorbel");
    ::umask(old_mask);
    ASSERT_TRUE(folder) << folder.problem;
    EXPECT_EQ(folder.path, setting + "/quorbel");
    for (const std::string& made : {elsewhere.path() + "/not", setting, setting + "/quorbel"})
        EXPECT_EQ(status_of(made).st_mode & 07777, 0700u) << made;
    platform::close_user_folder(folder);
}

// Listing, renaming without replacing, and the lock of a folder a run works in.
TEST(UserFolders, ListsRenamesWithoutReplacingAndLocks) {
    testsupport::TempDir home;
    const platform::InvokingUser user = own_user_at(home.path());
    platform::UserFolder folder = platform::open_user_folder(user, platform::UserBase::data, "quorbel/backups");
    ASSERT_TRUE(folder) << folder.problem;
    // Stays open through the rename below, because its handle is the one that takes the lock
    // later.
    platform::UserFolder unfinished = platform::create_user_folder(folder, user, ".unfinished-a");
    ASSERT_TRUE(unfinished) << unfinished.problem;
    platform::UserFolder empty = platform::create_user_folder(folder, user, "b");
    ASSERT_TRUE(empty) << empty.problem;
    platform::close_user_folder(empty);
    std::vector<std::string> names = platform::list_user_folder(folder);
    // Directory entries come in no fixed order. Sorted, '.' comes before 'b'.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{".unfinished-a", "b"}));

    // An empty folder is a name taken: it is never replaced.
    EXPECT_FALSE(platform::rename_user_entry(folder, ".unfinished-a", "b"));
    // A plain rename() would succeed here, as POSIX lets a folder replace an empty one; EEXIST
    // shows that the call keeps the target.
    EXPECT_EQ(errno, EEXIST);
    EXPECT_TRUE(platform::rename_user_entry(folder, ".unfinished-a", "a"));
    EXPECT_TRUE(fs::is_directory(folder.path + "/a"));

    // The lock holds while the first holder keeps the folder open.
    ASSERT_TRUE(platform::try_lock_user_folder(unfinished));
    // The same folder under its new name, through a second handle. The lock belongs to the handle
    // and not to the process, so one process can play both runs.
    platform::UserFolder second = platform::open_user_subfolder(folder, user, "a");
    ASSERT_TRUE(second) << second.problem;
    EXPECT_FALSE(platform::try_lock_user_folder(second));
    platform::close_user_folder(unfinished);
    EXPECT_TRUE(platform::try_lock_user_folder(second));
    platform::close_user_folder(second);
    // The target was opened without trouble above, so the link itself is the reason for the
    // refusal.
    fs::create_symlink(folder.path + "/a", folder.path + "/link");
    EXPECT_FALSE(platform::open_user_subfolder(folder, user, "link"));
    platform::close_user_folder(folder);
}

TEST(UserFolders, RefusesFoldersOthersCanChange) {
    struct Case {
        const char* what;
        void (*prepare)(const std::string& home);
    } cases[] = {
        {"a symbolic link on the way",
         [](const std::string& home) {
             // The target exists, so following the link would work and leave "target/quorbel"
             // behind, which the loop looks for.
             fs::create_directories(home + "/target");
             fs::create_directories(home + "/.local");
             fs::create_directory_symlink(home + "/target", home + "/.local/share");
         }},
        {"a file where a folder should be",
         [](const std::string& home) {
             fs::create_directories(home + "/.local");
             ::close(::creat((home + "/.local/share").c_str(), 0600));
         }},
        {"a folder others may write to",
         [](const std::string& home) {
             // The mode is set by a separate chmod because the process's mask could take the write
             // bits from a newly made folder.
             fs::create_directories(home + "/.local/share");
             ::chmod((home + "/.local/share").c_str(), 0777);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A new home for each case, so that nothing one case prepared can cause the refusal in the
        // next.
        testsupport::TempDir home;
        c.prepare(home.path());
        const platform::InvokingUser user = own_user_at(home.path());
        platform::UserFolder folder = platform::open_user_folder(user, platform::UserBase::data, "quorbel/backups");
        EXPECT_FALSE(folder);
        EXPECT_FALSE(folder.problem.empty());
        EXPECT_FALSE(fs::exists(home.path() + "/target/quorbel"));
        EXPECT_FALSE(fs::exists(home.path() + "/.local/share/quorbel"));
    }
    testsupport::TempDir home;
    const platform::InvokingUser user = own_user_at(home.path());
    // From "/.local/share" this would climb to "/.local/x": still inside the home, but outside the
    // data folder.
    EXPECT_FALSE(platform::open_user_folder(user, platform::UserBase::data, "quorbel/../../x"));
}

TEST(UserFolders, RootWorkingForAnotherUserGivesItTheFolders) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root, to act for another user";
    {
        // The temporary string lives until the end of this declaration, which is enough because
        // setenv copies the value.
        Environment sudo("SUDO_UID", std::to_string(kNobody).c_str());
        Environment no_pkexec("PKEXEC_UID", nullptr);
        const platform::InvokingUser user = platform::invoking_user();
        EXPECT_TRUE(user.acting_for_other);
        EXPECT_EQ(user.uid, kNobody);
        // XDG_DATA_HOME is not cleared here: whatever root's environment holds must not be taken
        // for the other user's setting.
        EXPECT_TRUE(user.data_home_setting.empty());
    }
    {
        // The whole text must be a number. Reading the leading digits alone would give 65534 and
        // act for that user.
        Environment sudo("SUDO_UID", "65534x");
        Environment no_pkexec("PKEXEC_UID", nullptr);
        EXPECT_FALSE(platform::invoking_user().acting_for_other);
    }

    testsupport::TempDir scratch;
    const std::string home = scratch.file("home");
    fs::create_directory(home);
    ASSERT_EQ(::chown(home.c_str(), kNobody, kNobody), 0);
    // Filled in by hand so that the home is the scratch folder.
    platform::InvokingUser user;
    user.uid = kNobody;
    user.gid = kNobody;
    user.name = "nobody";
    user.home = home;
    user.acting_for_other = true;

    platform::UserFolder folder = platform::open_user_folder(user, platform::UserBase::data, "quorbel/backups/one");
    ASSERT_TRUE(folder) << folder.problem;
    platform::FileHandle file = platform::create_user_file(folder, user, "sector0.bin");
    ASSERT_NE(file, platform::kInvalidFileHandle);
    platform::close_file(file);
    platform::UserFolder fresh = platform::create_user_folder(folder, user, "two");
    ASSERT_TRUE(fresh) << fresh.problem;
    platform::close_user_folder(fresh);
    platform::close_user_folder(folder);
    // Samples the topmost folder, the deepest one, a file and a folder from create_user_folder, as
    // each must be handed to the user.
    for (const char* made : {"/.local", "/.local/share/quorbel/backups/one", "/.local/share/quorbel/backups/one/sector0.bin",
                             "/.local/share/quorbel/backups/one/two"}) {
        struct stat st = status_of(home + made);
        EXPECT_EQ(st.st_uid, kNobody) << made;
        EXPECT_EQ(st.st_gid, kNobody) << made;
    }

    // A folder of a third user inside the home is not the user's own.
    const std::string foreign = home + "/.local/share/quorbel/foreign";
    fs::create_directory(foreign);
    // Mode 0700 leaves the owner as the one ground for refusal. The id 12345 is neither root's nor
    // kNobody.
    ASSERT_EQ(::chmod(foreign.c_str(), 0700), 0);
    ASSERT_EQ(::chown(foreign.c_str(), 12345, 12345), 0);
    platform::UserFolder refused = platform::open_user_folder(user, platform::UserBase::data, "quorbel/foreign");
    EXPECT_FALSE(refused);
    EXPECT_NE(refused.problem.find("belongs to user 12345"), std::string::npos) << refused.problem;
}

// Root working for a user goes only where that user may go: a folder of
// root's, closed to others, that the user put on the way (by renaming it
// there, or exchanging it with one root just made) is refused, and nothing in
// it is made, changed or given away.
TEST(UserFolders, RootWorkingForAUserIsNotLedIntoAFolderOfRoots) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root, to act for another user";
    testsupport::TempDir scratch;
    const std::string home = scratch.file("home");
    fs::create_directories(home + "/.local/share");
    // These levels are the user's own and private, so the walk gets past them and the refusal must
    // come from "quorbel", which stays root's.
    for (const std::string& folder : {home, home + "/.local", home + "/.local/share"}) {
        ASSERT_EQ(::chown(folder.c_str(), kNobody, kNobody), 0);
        ASSERT_EQ(::chmod(folder.c_str(), 0700), 0);
    }
    const std::string roots = home + "/.local/share/quorbel";
    fs::create_directory(roots);
    ASSERT_EQ(::chmod(roots.c_str(), 0700), 0);
    std::ofstream(roots + "/canary") << "root's own\n";
    ASSERT_EQ(::chmod((roots + "/canary").c_str(), 0600), 0);
    platform::InvokingUser user;
    user.uid = kNobody;
    user.gid = kNobody;
    user.name = "nobody";
    user.home = home;
    user.acting_for_other = true;

    platform::UserFolder folder = platform::open_user_folder(user, platform::UserBase::data, "quorbel/backups");
    EXPECT_FALSE(folder) << "root's folder was taken for the user's";
    EXPECT_NE(folder.problem.find(roots), std::string::npos) << folder.problem;
    // The checks above do not end the test, so a folder wrongly opened is still closed here.
    platform::close_user_folder(folder);
    // A "backups" folder made before the refusal would show up as a second entry.
    std::vector<std::string> entries;
    for (const auto& entry : fs::directory_iterator(roots)) entries.push_back(entry.path().filename().string());
    EXPECT_EQ(entries, std::vector<std::string>{"canary"});
    const struct stat st = status_of(roots);
    EXPECT_EQ(st.st_uid, 0u);
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    const struct stat canary = status_of(roots + "/canary");
    EXPECT_EQ(canary.st_uid, 0u);
    EXPECT_EQ(canary.st_mode & 07777, 0600u);
}

}  // namespace
