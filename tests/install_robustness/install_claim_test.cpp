// One claim on the iPod for the whole install: a second writer of ours,
// started while the install stands between two of its steps, is refused at
// once with nothing written, and the install still ends installed; two
// skarpel runs handed one open disk get one claim between them, and a holder
// killed leaves none; an ordinary user who owns the disk image keeps root's
// writers out while their own writer runs, and is named.
#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "formats/sha256.h"
#include "formats/system_area_manifest.h"
#include "tests/install_robustness/install_harness.h"
#include "tests/support/text_files.h"
#include "tests/support/disk_bytes.h"
#include "tests/support/temp_dir.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using installtest::kDataStart;
using installtest::kSector;

using testsupport::read_text;

// Starts a program with the disk open read-write as descriptor 3 (every
// process started with the same `disk` shares that one open file
// description), its output in `output`, and the environment's entries added.
pid_t start_with_disk(const std::vector<std::string>& argv, int disk, const std::string& output,
                      const std::vector<std::string>& settings) {
    std::vector<std::string> entries(settings);
    for (char** e = environ; *e; ++e) entries.push_back(*e);  // the first of a name wins
    std::vector<char*> env, args;
    for (std::string& entry : entries) env.push_back(entry.data());
    env.push_back(nullptr);
    std::vector<std::string> copy(argv);
    for (std::string& arg : copy) args.push_back(arg.data());
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    if (disk >= 0) posix_spawn_file_actions_adddup2(&actions, disk, 3);
    pid_t pid = -1;
    if (::posix_spawn(&pid, args[0], &actions, nullptr, args.data(), env.data()) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    return pid;
}

// The exit status, 128 + signal, or -1 when the process stopped instead.
int wait_for(pid_t pid, bool report_stop = false) {
    int status = 0;
    if (::waitpid(pid, &status, report_stop ? WUNTRACED : 0) != pid) return -2;
    if (WIFSTOPPED(status)) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// A backup of the simulated iPod as it came, as the installer makes one.
void write_backup(const std::string& disk, const std::string& folder) {
    fs::create_directories(folder);
    const std::vector<uint8_t> area = testsupport::read_file_bytes(disk, 0, kDataStart);
    testsupport::write_whole_file(folder + "/" + formats::kSystemAreaFileName, area);
    formats::SystemAreaManifest manifest;
    manifest.disk_bytes = installtest::kDiskBytes;
    manifest.sector_size = kSector;
    manifest.data_first_sector = kDataStart / kSector;
    manifest.data_sectors = installtest::kDataBytes / kSector;
    manifest.model = "ipvd Video (aka 5th Generation)";
    manifest.created = "2026-12-15T10:54:31Z";
    manifest.file_bytes = area.size();
    manifest.file_sha256 = formats::sha256_hex(area.data(), area.size());
    const std::string text = formats::manifest_text(manifest);
    testsupport::write_whole_file(folder + "/" + formats::kManifestFileName,
                                  std::vector<uint8_t>(text.begin(), text.end()));
}

class InstallClaim : public testing::Test {
protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "the install's tests run as root";
        disk_ = base_.fresh_disk("claimed.img");
        work_ = base_.dir.file("claim-work");
        fs::remove_all(work_);
        fs::create_directories(work_);
        loader_ = work_ + "/loader.bin";
        testsupport::write_whole_file(loader_, std::vector<uint8_t>(6000, 0x4c));
        partition_ = work_ + "/partition.bin";
        testsupport::write_whole_file(partition_, std::vector<uint8_t>(4 * kSector, 0x77));
        backup_ = work_ + "/backup";
        write_backup(base_.pristine, backup_);
    }
    void TearDown() override {
        std::error_code ignored;
        fs::remove_all(work_, ignored);
    }

    std::string skarpel() const { return testsupport::bin_path("skarpel"); }

    const installtest::Baseline& base_ = installtest::SharedBaseline();
    std::string disk_, work_, loader_, partition_, backup_;
};

// The second writers: the action and how the disk is named.
struct Writer {
    std::string what;
    std::vector<std::string> args;  // after the disk's name
    std::string naming;             // "path", "number", "fd"
};

// At each boundary between the install's steps (the first open of each step
// that opens anything, where the installer holds no transfer), every writer
// is refused at once, naming the installer, and the disk stays as it was;
// the install then goes on and ends installed.
TEST_F(InstallClaim, SecondWritersBetweenTheStepsAreRefused) {
    std::vector<Writer> writers;
    for (const std::string naming : {"path", "number", "fd"}) {
        writers.push_back({"-ab", {"-ab", loader_}, naming});
        writers.push_back({"-d", {"-d"}, naming});
        writers.push_back({"-w", {"-w", partition_}, naming});
        writers.push_back({"--restore", {"--restore", backup_}, naming});
    }
    // The stop points, from the clean install's marks.
    std::vector<std::string> steps;
    std::string plan;
    const auto& marks = base_.clean.marks;
    for (size_t i = 0; i + 1 < marks.size(); ++i) {
        if (installtest::StepIndex(marks[i].step) < installtest::StepIndex("PrepareSectorZero")) continue;
        const int64_t first = marks[i].counts[0] + 1;
        if (first > marks[i + 1].counts[0]) continue;  // a step that opens nothing
        steps.push_back(marks[i].step);
        plan += (plan.empty() ? "" : ",") + std::string("0/open:") + std::to_string(first) + ":stop";
    }
    ASSERT_GE(steps.size(), 4u) << plan;

    const std::string output = work_ + "/install.out";
    const pid_t install = installtest::StartInstall(base_.setup(disk_, plan), output);
    ASSERT_GT(install, 0);
    const std::string holder = "(quorbel-install, process " + std::to_string(install) + ", user root)";
    const std::string drives = "QUORBEL_DRIVES=" + disk_ + "@2048";
    size_t stops = 0;
    int status = 0;
    for (; (status = wait_for(install, true)) == -1; ++stops) {
        ASSERT_LT(stops, steps.size());
        SCOPED_TRACE("before the first open of " + steps[stops]);
        for (const Writer& writer : writers) {
            SCOPED_TRACE("skarpel " + writer.what + " by " + writer.naming);
            const std::string before = installtest::WholeDiskDigest(disk_);
            const std::string name = writer.naming == "path"     ? disk_ + "@2048"
                                     : writer.naming == "number" ? "0"
                                                                 : "fd:3@2048";
            std::vector<std::string> argv = {skarpel(), name};
            argv.insert(argv.end(), writer.args.begin(), writer.args.end());
            const int fd = writer.naming == "fd" ? ::open(disk_.c_str(), O_RDWR | O_CLOEXEC) : -1;
            const std::string said = work_ + "/writer.out";
            const pid_t pid = start_with_disk(argv, fd, said, {drives, "QUORBEL_FAULT_PLAN=", "QUORBEL_DISK_CLAIM="});
            if (fd >= 0) ::close(fd);
            EXPECT_EQ(wait_for(pid), 1) << read_text(said);
            EXPECT_NE(read_text(said).find("[ERR]  Another program " + holder + " is using this disk"),
                      std::string::npos)
                << read_text(said);
            EXPECT_EQ(installtest::WholeDiskDigest(disk_), before) << "written to";
        }
        // Another install of the same iPod.
        const std::string before = installtest::WholeDiskDigest(disk_);
        installtest::InstallSetup second = base_.setup(disk_);
        second.temp_dir = work_ + "/tmp2";
        second.data_home = work_ + "/data2";
        second.count_file.clear();
        fs::create_directories(second.temp_dir);
        const installtest::InstallRun other = installtest::RunInstall(second);
        EXPECT_EQ(other.result.exit_status, installtest::kNothingWrittenStatus) << other.result.err;
        EXPECT_NE(other.result.err.find("another program " + holder + " is using this disk"), std::string::npos)
            << other.result.err;
        EXPECT_EQ(installtest::WholeDiskDigest(disk_), before) << "written to by the second install";
        ::kill(install, SIGCONT);
    }
    EXPECT_EQ(stops, steps.size());
    const std::string said = read_text(output);
    EXPECT_EQ(status, 0) << said;
    EXPECT_NE(said.find("The installation completed successfully"), std::string::npos) << said;
    installtest::ExpectFinishedDisk(disk_);
}

// Two skarpel -ab handed one open file description: the one that came first
// holds the claim (stopped before its first read), the other is refused;
// killed, the first leaves no claim, and the other then adds its loader.
TEST_F(InstallClaim, TwoToolsOnOneOpenDiskAndAKilledHolder) {
    const std::string reference = base_.dir.file("reference.img");
    installtest::CopyDisk(base_.pristine, reference);
    const testsupport::ProgramResult alone = testsupport::run_program({skarpel(), reference + "@2048", "-ab", loader_});
    ASSERT_EQ(alone.exit_status, 0) << alone.err;

    const int fd = ::open(disk_.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    const std::vector<std::string> argv = {skarpel(), "fd:3@2048", "-ab", loader_};
    const std::string first_said = work_ + "/first.out", second_said = work_ + "/second.out";
    const pid_t first =
        start_with_disk(argv, fd, first_said, {"QUORBEL_FAULT_PLAN=read:1:stop", "QUORBEL_DISK_CLAIM="});
    ASSERT_EQ(wait_for(first, true), -1) << read_text(first_said);
    const std::string untouched = installtest::WholeDiskDigest(disk_);
    const pid_t second = start_with_disk(argv, fd, second_said, {"QUORBEL_FAULT_PLAN=", "QUORBEL_DISK_CLAIM="});
    EXPECT_EQ(wait_for(second), 1) << read_text(second_said);
    EXPECT_NE(read_text(second_said).find("(skarpel, process " + std::to_string(first) + ", user root)"),
              std::string::npos)
        << read_text(second_said);
    EXPECT_EQ(installtest::WholeDiskDigest(disk_), untouched);

    ::kill(first, SIGKILL);
    EXPECT_EQ(wait_for(first), 128 + SIGKILL);
    const pid_t again = start_with_disk(argv, fd, second_said, {"QUORBEL_FAULT_PLAN=", "QUORBEL_DISK_CLAIM="});
    EXPECT_EQ(wait_for(again), 0) << read_text(second_said);
    ::close(fd);
    EXPECT_EQ(installtest::WholeDiskDigest(disk_), installtest::WholeDiskDigest(reference));
    fs::remove(reference);
}

// The image belongs to an ordinary user whose own skarpel -ab stands before
// its first read, holding the claim: root's skarpel and root's install are
// refused, naming that user, with nothing written.
TEST_F(InstallClaim, AUserWritingTheirOwnImageKeepsRootOut) {
    constexpr uid_t kNobody = 65534;
    testsupport::TempDir scratch;  // open to the user, as a home would be
    ASSERT_EQ(::chmod(scratch.path().c_str(), 0755), 0);
    const std::string open_folder = scratch.path();
    const std::string image = open_folder + "/theirs.img";
    installtest::CopyDisk(disk_, image);
    ASSERT_EQ(::chown(image.c_str(), kNobody, kNobody), 0);
    const std::string loader = open_folder + "/loader.bin";
    fs::copy_file(loader_, loader);
    ASSERT_EQ(::chmod(loader.c_str(), 0644), 0);
    const passwd* entry = ::getpwuid(kNobody);
    const std::string user = entry ? entry->pw_name : std::to_string(kNobody);

    // The build tree may lie below a folder the user cannot enter (a checkout
    // in a home of mode 0700): the user runs a copy of skarpel from here.
    const std::string their_skarpel = open_folder + "/skarpel";
    fs::copy_file(skarpel(), their_skarpel);
    ASSERT_EQ(::chmod(their_skarpel.c_str(), 0755), 0);

    const std::string said = work_ + "/theirs.out";
    const pid_t theirs = start_with_disk({"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
                                          their_skarpel, image + "@2048", "-ab", loader},
                                         -1, said, {"QUORBEL_FAULT_PLAN=read:1:stop", "QUORBEL_DISK_CLAIM="});
    ASSERT_EQ(wait_for(theirs, true), -1) << read_text(said);
    const std::string holder = "(skarpel, process " + std::to_string(theirs) + ", user " + user + ")";
    const std::string before = installtest::WholeDiskDigest(image);

    const std::string root_said = work_ + "/root.out";
    const pid_t root = start_with_disk({skarpel(), image + "@2048", "-ab", loader_}, -1, root_said,
                                       {"QUORBEL_FAULT_PLAN=", "QUORBEL_DISK_CLAIM="});
    EXPECT_EQ(wait_for(root), 1) << read_text(root_said);
    EXPECT_NE(read_text(root_said).find("[ERR]  Another program " + holder + " is using this disk"), std::string::npos)
        << read_text(root_said);

    installtest::InstallSetup install = base_.setup(image);
    install.temp_dir = work_ + "/tmp2";
    install.data_home = work_ + "/data2";
    install.count_file.clear();
    fs::create_directories(install.temp_dir);
    const installtest::InstallRun refused = installtest::RunInstall(install);
    EXPECT_EQ(refused.result.exit_status, installtest::kNothingWrittenStatus) << refused.result.err;
    EXPECT_NE(refused.result.err.find("another program " + holder + " is using this disk"), std::string::npos)
        << refused.result.err;
    EXPECT_EQ(installtest::WholeDiskDigest(image), before) << "written to by root";

    ::kill(theirs, SIGKILL);
    EXPECT_EQ(wait_for(theirs), 128 + SIGKILL);
    fs::remove(image);
}

}  // namespace
