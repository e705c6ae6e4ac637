// The installer as a desktop program: run by an ordinary user, it has the
// iPod opened by the system's disk service (udisks2), which the system's
// policy (polkit) allows through a rule for that user and that loop device
// only; without the rule it is refused.  Every install leaves a log.
//
// Needs root (loop devices, a throwaway user, the rule file) and the
// desktop's services (the system bus, polkitd, udisksd), which
// scripts/test.sh starts; otherwise the tests say so and skip.
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>

#include <gtest/gtest.h>

#include "tests/support/disk_bytes.h"
#include "tests/support/loop_device.h"
#include "tests/support/run_program.h"
#include "tests/support/simulated_ipod.h"
#include "tests/support/temp_dir.h"
#include "tests/support/text_files.h"
#include "tests/window/background_program.h"
#include "tests/window/finished_disk.h"

using namespace windowtest;

namespace {

using testsupport::read_text;

constexpr uint64_t kIpodBytes = 240ull << 20;

// Why the desktop's services cannot be used here, or empty when they can.
std::string MissingServices() {
    if (::geteuid() != 0) return "the test needs root (loop devices, a test user, a polkit rule)";
    for (int i = 0; i < 50; ++i) {
        if (testsupport::run_program({"udisksctl", "status"}).exit_status == 0) return {};
        std::this_thread::sleep_for(200ms);
    }
    return "the system bus, polkitd or udisksd is not running (scripts/test.sh starts them)";
}

#define REQUIRE_DESKTOP_SERVICES()                                       \
    if (const std::string missing = MissingServices(); !missing.empty()) \
    GTEST_SKIP() << missing

// A throwaway user of a name no other test uses, removed on every path.
class TestUser {
public:
    TestUser() {
        static std::atomic<int> count{0};
        name_ = "qbt" + std::to_string(::getpid()) + "x" + std::to_string(count++);
        // useradd refuses while another holds the user database's lock.
        for (int attempt = 0; attempt < 50 && !exists(); ++attempt) {
            testsupport::run_program({"useradd", "--system", "--no-create-home", "--shell", "/usr/sbin/nologin",
                                      name_});
            if (!exists()) std::this_thread::sleep_for(100ms);
        }
    }
    ~TestUser() {
        for (int attempt = 0; attempt < 50 && exists(); ++attempt) {
            testsupport::run_program({"userdel", name_});
            if (exists()) std::this_thread::sleep_for(100ms);
        }
    }
    bool exists() const { return ::getpwnam(name_.c_str()) != nullptr; }
    const std::string& name() const { return name_; }
    uid_t uid() const { return ::getpwnam(name_.c_str())->pw_uid; }
    gid_t gid() const { return ::getpwnam(name_.c_str())->pw_gid; }

private:
    std::string name_;
};

// A polkit rule that lets the user have udisks2 open and rescan one device.
class PolkitRule {
public:
    PolkitRule(const std::string& user, const std::string& device)
        : path_("/etc/polkit-1/rules.d/49-quorbel-test-" + user + ".rules") {
        std::ofstream(path_) << "polkit.addRule(function(action, subject) {\n"
                                "  if (subject.user == \"" << user << "\" &&\n"
                                "      (action.id == \"org.freedesktop.udisks2.open-device\" ||\n"
                                "       action.id == \"org.freedesktop.udisks2.open-device-system\" ||\n"
                                "       action.id == \"org.freedesktop.udisks2.rescan\") &&\n"
                                "      action.lookup(\"device\") == \"" << device << "\")\n"
                                "    return polkit.Result.YES;\n"
                                "});\n";
    }
    ~PolkitRule() { std::filesystem::remove(path_); }

private:
    std::string path_;
};

// polkitd reads its rules again when their folder changes, a moment later
// and later still on a busy machine: the rule counts once polkit says so for
// a process of that user, that action and that device.  Only a trusted
// caller may pass the device, so root asks about a process of the user's.
bool RuleTakesEffect(const TestUser& user, const std::string& device) {
    const std::string script =
        "setpriv --reuid " + std::to_string(user.uid()) + " --regid " + std::to_string(user.gid()) +
        " --clear-groups -- sleep 120 & pid=$!\n"
        "allowed=1\n"
        "for attempt in $(seq 300); do\n"
        "  if pkcheck --action-id org.freedesktop.udisks2.open-device --process $pid --detail device " + device +
        " >/dev/null 2>&1; then allowed=0; break; fi\n"
        "  sleep 0.2\n"
        "done\n"
        "kill $pid\n"
        "exit $allowed\n";
    return testsupport::run_program({"sh", "-c", script}).exit_status == 0;
}

// The disk service learns of a new loop device from the device manager's
// event, which comes late on a busy machine; a user's installer can only have
// the service open a device it knows.
bool DiskServiceKnows(const std::string& device) {
    for (int attempt = 0; attempt < 300; ++attempt) {
        if (testsupport::run_program({"udisksctl", "info", "-b", device}).exit_status == 0) return true;
        std::this_thread::sleep_for(200ms);
    }
    return false;
}

// A process of the user that has stopped itself; 0 when there is none.
pid_t StoppedProcessOf(uid_t uid) {
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        const std::string name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        struct stat st {};
        if (::stat(entry.path().c_str(), &st) != 0 || st.st_uid != uid) continue;
        const std::string stat = read_text(entry.path().string() + "/stat");
        const size_t close = stat.rfind(')');
        if (close != std::string::npos && stat.compare(close, 4, ") T ") == 0) return std::stoi(name);
    }
    return 0;
}

struct InstallerRun {
    std::string output;  // standard output and standard error together
    bool completed = false;
};

// Copies a file into `folder` for `user`, keeping its mode; its new path, or
// empty when the copy failed.
std::string CopyFor(const TestUser& user, const std::string& file, const std::string& folder) {
    const std::string copy = folder + "/" + std::filesystem::path(file).filename().string();
    if (testsupport::run_program({"cp", "--preserve=mode", file, copy}).exit_status != 0) return {};
    if (::chown(copy.c_str(), user.uid(), user.gid()) != 0) return {};
    return copy;
}

// What the test user runs: the build tree may lie below a folder the user
// cannot enter (a checkout in a home of mode 0700), so the installer, and the
// toolkit's leak suppressions it runs with under the sanitizers, are copied
// into the user's home first.  The copy carries the root image at its end,
// as the installer does.
void MakeReachableFor(const TestUser& user, const std::string& home, std::string& program, Environment& changes) {
    program = CopyFor(user, program, home);
    ASSERT_FALSE(program.empty()) << "the installer could not be copied into " << home;
    const char* lsan = std::getenv("LSAN_OPTIONS");
    std::string options = lsan ? lsan : "";
    const std::string key = "suppressions=";
    const size_t at = options.rfind(key, 0) == 0 ? 0 : options.find(":" + key);
    if (at == std::string::npos) return;
    const size_t start = options.find(key, at) + key.size();
    const size_t end = std::min(options.find(':', start), options.size());
    const std::string copy = CopyFor(user, options.substr(start, end - start), home);
    ASSERT_FALSE(copy.empty()) << "the leak suppressions could not be copied into " << home;
    changes["LSAN_OPTIONS"] = options.replace(start, end - start, copy);
}

// Runs the built installer (offscreen) until it says how the install ended,
// as `user` when given, with QUORBEL_DRIVES and a home of its own.
// `meanwhile`, when given, is called once a process of the run stops itself
// (the fault plan's ":stop"), with that process's number; it must let it go on.
InstallerRun RunInstaller(const std::string& drives, const std::string& home, const TestUser* user,
                 const Environment& more = {}, const std::function<void(pid_t)>& meanwhile = {}) {
    const std::string log = home + "/output.txt";
    std::string program = testsupport::bin_path("quorbel-installer");
    Environment changes;
    std::vector<std::string> argv;
    if (user) {
        MakeReachableFor(*user, home, program, changes);
        if (testing::Test::HasFatalFailure()) return {};
        argv = {"setpriv", "--reuid", std::to_string(user->uid()), "--regid", std::to_string(user->gid()),
                "--clear-groups", "--"};
    }
    argv.insert(argv.end(), {"env", "-u", "SUDO_UID", "-u", "PKEXEC_UID", "-u", "XDG_STATE_HOME", "-u", "XDG_DATA_HOME"});
    changes.insert({{"QUORBEL_DRIVES", drives},
                    {"HOME", home},
                    {"TMPDIR", home + "/tmp"},
                    {"XDG_RUNTIME_DIR", home + "/runtime"},
                    {"QT_QPA_PLATFORM", "offscreen"}});
    for (const auto& [name, value] : more) changes[name] = value;
    argv.push_back(program);
    Child installer(argv, changes, log);
    InstallerRun run;
    const auto until = std::chrono::steady_clock::now() + 600s;
    bool stopped = false;
    while (std::chrono::steady_clock::now() < until) {
        if (meanwhile && !stopped)
            if (const pid_t pid = StoppedProcessOf(user ? user->uid() : ::geteuid()); pid > 0) {
                stopped = true;
                meanwhile(pid);
            }
        run.output = read_text(log);
        run.completed = run.output.find("The installation completed successfully\n") != std::string::npos;
        if (run.completed || run.output.find("Failed In Installation\n") != std::string::npos ||
            run.output.find("iPod is not found\n") != std::string::npos || !installer.running())
            break;
        std::this_thread::sleep_for(100ms);
    }
    std::this_thread::sleep_for(300ms);  // the log's path follows the completion text
    run.output = read_text(log);
    return run;
}

// A home for the installer's user: the folders it writes, owned by that user.
std::string MakeHome(testsupport::TempDir& scratch, const std::string& name, uid_t uid, gid_t gid) {
    const std::string home = scratch.file(name);
    for (const std::string& folder : {home, home + "/tmp", home + "/runtime"}) {
        ::mkdir(folder.c_str(), 0700);
        EXPECT_EQ(::chown(folder.c_str(), uid, gid), 0);
    }
    return home;
}

std::string LogPathIn(const std::string& output) {
    const std::string mark = "quorbel-installer: the log of this install is ";
    const size_t at = output.find(mark);
    if (at == std::string::npos) return {};
    const size_t end = output.find('\n', at);
    return output.substr(at + mark.size(), end - at - mark.size());
}

class DesktopInstall : public ::testing::Test {
protected:
    void SetUp() override {
        ::chmod(scratch_.path().c_str(), 0711);  // the test user reaches its home inside
        image_ = scratch_.file("ipod.img");
        testsupport::build_simulated_video_ipod(image_, kIpodBytes);
    }
    testsupport::TempDir scratch_;
    std::string image_;
};

TEST_F(DesktopInstall, AnOrdinaryUserWithTheRuleInstallsThroughTheDiskServiceAsRootWould) {
    REQUIRE_DESKTOP_SERVICES();
    const std::string root_copy = scratch_.file("root.img");
    ASSERT_EQ(testsupport::run_program({"cp", "--sparse=always", image_, root_copy}).exit_status, 0);
    const DataPartition data = DataPartitionOf(image_);
    QUORBEL_REQUIRE_LOOP(loop, image_, 2048);
    TestUser user;
    ASSERT_TRUE(user.exists()) << "useradd failed";
    PolkitRule rule(user.name(), loop->path());
    ASSERT_TRUE(DiskServiceKnows(loop->path())) << "udisksd never learnt of " << loop->path();
    ASSERT_TRUE(RuleTakesEffect(user, loop->path())) << "polkitd never took up the rule";
    const std::string home = MakeHome(scratch_, "user-home", user.uid(), user.gid());

    const InstallerRun as_user = RunInstaller(loop->path(), home, &user);
    ASSERT_TRUE(as_user.completed) << as_user.output;
    EXPECT_NE(as_user.output.find("quorbel-installer: the disk to change is " + loop->path() + " ("),
              std::string::npos)
        << as_user.output;
    ASSERT_TRUE(loop->detach());

    const std::string root_home = MakeHome(scratch_, "root-home", 0, 0);
    const InstallerRun as_root = RunInstaller(root_copy + "@2048", root_home, nullptr);
    ASSERT_TRUE(as_root.completed) << as_root.output;
    ExpectFinishedDisk(image_, data, testsupport::bin_path("quorbel-installer"));
    EXPECT_EQ(testsupport::digest_of_range(image_, 0, kIpodBytes),
              testsupport::digest_of_range(root_copy, 0, kIpodBytes))
        << "the user's install and root's differ";

    // The user's log, in the user's own state folder, given to the user.
    const std::string log_path = LogPathIn(as_user.output);
    ASSERT_EQ(log_path.rfind(home + "/.local/state/quorbel/install-", 0), 0u) << as_user.output;
    struct stat st {};
    ASSERT_EQ(::stat(log_path.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, user.uid());
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    const std::string log = read_text(log_path);
    for (const std::string& line :
         {"disk: " + loop->path() + " (", std::string("step PrepareSectorZero: ok ("),
          std::string("step BackUpSystemArea: ok ("),
          "Backup of the iPod's system area saved to " + home + "/.local/share/quorbel/backups/",
          std::string("step WriteImageToDevice: ok ("),
          std::string("step RunPatcher: ok ("),
          std::string("--- output of the patching tool ---"),
          std::string("[INFO] Reading partition table from fd:"),  // the disk handed down
          std::string("step WriteRootImage: ok ("),
          "The backups in " + home + "/.local/share/quorbel/backups use ",
          std::string("result: The installation completed successfully")})
        EXPECT_NE(log.find(line), std::string::npos) << line << " is missing from\n" << log;
}

// While the user's install works on the iPod through the disk service, its
// claim keeps root's skarpel and root's install out, naming the user; the
// user's install then ends installed.
TEST_F(DesktopInstall, AUsersInstallThroughTheDiskServiceKeepsRootsWritersOut) {
    REQUIRE_DESKTOP_SERVICES();
    const DataPartition data = DataPartitionOf(image_);
    QUORBEL_REQUIRE_LOOP(loop, image_, 2048);
    TestUser user;
    ASSERT_TRUE(user.exists()) << "useradd failed";
    PolkitRule rule(user.name(), loop->path());
    ASSERT_TRUE(DiskServiceKnows(loop->path())) << "udisksd never learnt of " << loop->path();
    ASSERT_TRUE(RuleTakesEffect(user, loop->path())) << "polkitd never took up the rule";
    const std::string home = MakeHome(scratch_, "user-home", user.uid(), user.gid());
    const std::string root_home = MakeHome(scratch_, "root-home", 0, 0);
    const std::string loader = scratch_.file("loader.bin");
    testsupport::write_whole_file(loader, std::vector<uint8_t>(6000, 0x4c));

    bool checked = false;
    // The patching tool the user's install runs stops before its first read.
    const InstallerRun as_user =
        RunInstaller(loop->path(), home, &user, {{"QUORBEL_FAULT_PLAN", "1/read:1:stop"}}, [&](pid_t stopped) {
            const std::string named = ", user " + user.name() + ") is using this disk";
            const std::string before = testsupport::digest_of_range(image_, 0, kIpodBytes);
            const testsupport::ProgramResult tool = testsupport::run_program(
                {testsupport::bin_path("skarpel"), loop->path(), "-ab", loader}, "",
                {{"QUORBEL_FAULT_PLAN", ""}, {"QUORBEL_DISK_CLAIM", ""}});
            EXPECT_EQ(tool.exit_status, 1) << tool.err;
            EXPECT_NE(tool.err.find("[ERR]  Another program ("), std::string::npos) << tool.err;
            EXPECT_NE(tool.err.find(", process " + std::to_string(stopped) + named), std::string::npos) << tool.err;
            const InstallerRun as_root = RunInstaller(loop->path(), root_home, nullptr, {{"QUORBEL_FAULT_PLAN", ""}});
            EXPECT_FALSE(as_root.completed) << as_root.output;
            EXPECT_NE(as_root.output.find(named), std::string::npos) << as_root.output;
            EXPECT_EQ(testsupport::digest_of_range(image_, 0, kIpodBytes), before) << "written to by root";
            checked = true;
            ::kill(stopped, SIGCONT);
        });
    EXPECT_TRUE(checked) << "the user's tool never stopped";
    EXPECT_TRUE(as_user.completed) << as_user.output;
    ASSERT_TRUE(loop->detach());
    ExpectFinishedDisk(image_, data, testsupport::bin_path("quorbel-installer"));
}

TEST_F(DesktopInstall, WithoutTheRuleTheDiskIsRefusedWithAReasonAndNothingWritten) {
    REQUIRE_DESKTOP_SERVICES();
    const std::string before = testsupport::digest_of_range(image_, 0, kIpodBytes);
    QUORBEL_REQUIRE_LOOP(loop, image_, 2048);
    TestUser user;
    ASSERT_TRUE(user.exists()) << "useradd failed";
    ASSERT_TRUE(DiskServiceKnows(loop->path())) << "udisksd never learnt of " << loop->path();
    const std::string home = MakeHome(scratch_, "user-home", user.uid(), user.gid());

    const InstallerRun run = RunInstaller(loop->path(), home, &user);
    EXPECT_FALSE(run.completed);
    EXPECT_NE(run.output.find("iPod is not found"), std::string::npos) << run.output;
    EXPECT_NE(run.output.find("the system's disk service (udisks2) was not allowed to open " + loop->path()),
              std::string::npos)
        << run.output;
    ASSERT_TRUE(loop->detach());
    EXPECT_EQ(testsupport::digest_of_range(image_, 0, kIpodBytes), before);
}

// A failed install's log: the failed step with its reason, the tool's output
// and the result.  Every write of the patching tool fails.
TEST_F(DesktopInstall, AFailedInstallLeavesALogWithTheStepTheToolsOutputAndTheReason) {
    const std::string home = MakeHome(scratch_, "root-home", ::geteuid(), ::getegid());
    const InstallerRun run = RunInstaller(image_ + "@2048", home, nullptr, {{"QUORBEL_FAULT_PLAN", "1/write:1+"}});
    ASSERT_NE(run.output.find("Failed In Installation"), std::string::npos) << run.output;
    const std::string log_path = LogPathIn(run.output);
    ASSERT_FALSE(log_path.empty()) << run.output;
    const std::string log = read_text(log_path);
    for (const std::string& line :
         {std::string("disk: ") + image_ + " (", std::string("step PrepareSectorZero: ok ("),
          std::string("step BackUpSystemArea: ok ("),
          "Backup of the iPod's system area saved to " + home + "/.local/share/quorbel/backups/",
          std::string("step WriteImageToDevice: ok ("),
          std::string("step RunPatcher: failed ("),
          std::string("--- output of the patching tool ---"), std::string("[ERR]"),
          std::string("--- end of output of the patching tool ---"),
          std::string("result: failed: the patching tool failed")})
        EXPECT_NE(log.find(line), std::string::npos) << line << " is missing from\n" << log;
    EXPECT_EQ(log.find("step WriteRootImage"), std::string::npos) << log;
}

}  // namespace
