// The installer's backup of the iPod's system area, as users meet it through
// the installer: each install adds a folder of its own, a killed run's
// unfinished folder is removed by the next run, a backup that fails in the
// middle leaves nothing and writes nothing to the iPod, and old backups of
// an iPod are pruned after a successful install.
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "formats/system_area_manifest.h"
#include "tests/install_robustness/install_harness.h"
#include "tests/support/run_program.h"
#include "tests/support/text_files.h"

namespace fs = std::filesystem;

namespace {

using installtest::BackupFolderOf;
using installtest::Baseline;
using installtest::ExpectRestoredTo;
using installtest::Installed;
using installtest::InstallOntoFreshDisk;
using installtest::InstallRun;
using installtest::RunSkarpel;
using installtest::Said;
using installtest::SameBytes;
using testsupport::ProgramResult;
using testsupport::read_text;
using testsupport::write_text;

// A second install backs up the installed state into a folder of its own;
// the earliest folder by name is the original state.
TEST(Backup, EachInstallAddsAFolderAndTheEarliestIsTheOriginal) {
    const Baseline& base = installtest::SharedBaseline();
    const Installed first = InstallOntoFreshDisk(base, "disk.img");
    InstallRun second = installtest::RunInstall(base.setup(first.disk));
    ASSERT_EQ(second.result.exit_status, 0) << Said(second.result);
    const std::string later = BackupFolderOf(second.result);
    ASSERT_FALSE(later.empty());
    ASSERT_NE(later, first.folder);
    std::vector<std::string> names = installtest::FolderEntries(base.data_home() + "/quorbel/backups");
    ASSERT_EQ(names.size(), 2u);
    EXPECT_EQ(base.data_home() + "/quorbel/backups/" + names[0], first.folder) << "names must sort by time";

    ProgramResult to_installed = RunSkarpel({first.disk + "@2048", "--restore", later});
    ASSERT_EQ(to_installed.exit_status, 0) << Said(to_installed);
    EXPECT_EQ(installtest::WholeDiskDigest(first.disk), base.finished);
    ExpectRestoredTo(first.disk, first.folder, base.pristine);
}

// A backup is written under an unfinished name and named only when whole.
// The next run removes what a killed run left, and leaves alone a folder
// whose run still works in it (it holds the folder's lock) and every
// finished backup.
TEST(Backup, ANextRunRemovesOnlyTheUnfinishedFoldersOfKilledRuns) {
    const Baseline& base = installtest::SharedBaseline();
    const std::string disk = base.fresh_disk("disk.img");
    const std::string backups = base.data_home() + "/quorbel/backups";
    const std::string killed = ".unfinished-2026-01-01T00-00-00Z";
    const std::string working = ".unfinished-2026-01-01T00-00-01Z";
    const std::string finished = "2026-01-01T00-00-02Z";
    for (const std::string& name : {killed, working, finished}) fs::create_directories(backups + "/" + name);
    write_text(backups + "/" + killed + "/system-area.bin", std::string(70000, 'k'));
    write_text(backups + "/" + finished + "/manifest.txt", "a finished backup\n");
    const int working_fd = ::open((backups + "/" + working).c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_GE(working_fd, 0);
    ASSERT_EQ(::flock(working_fd, LOCK_EX | LOCK_NB), 0);

    InstallRun run = installtest::RunInstall(base.setup(disk));
    ::close(working_fd);
    ASSERT_EQ(run.result.exit_status, 0) << Said(run.result);
    const std::string made = BackupFolderOf(run.result);
    ASSERT_EQ(fs::path(made).parent_path(), fs::path(backups));
    std::vector<std::string> left = installtest::FolderEntries(backups);
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, (std::vector<std::string>{working, finished, fs::path(made).filename().string()}));
    EXPECT_EQ(read_text(backups + "/" + finished + "/manifest.txt"), "a finished backup\n");
    ExpectRestoredTo(disk, made, base.pristine);
}

// A backup that fails in the middle of its one pass over the iPod: the
// iPod's read fails or comes up short, the local file cannot be written, or
// the local copy reads back other than it was written.  The install stops
// with the reason, leaves no backup folder (neither a published nor an
// unfinished one), and not one byte of the iPod changed.
//
// The operations are counted back from the end of BackUpSystemArea (the
// start of WriteImageToDevice).  The stream reads its first chunk from the
// iPod, then for each chunk reads the next one from the iPod and the chunk's
// copy back; behind the last read-back comes the manifest's read-back.
// Behind the stream's 24 chunk writes comes the manifest's write.  The reason
// each case expects shows that the fault hit the operation it was meant for,
// and the failure's kind that the system's error reached the step's result
// from where the call failed (the local file is written on the stream's
// second thread).
struct StreamFault {
    const char* name;
    platform::FaultOp op;
    int64_t before_step_end;  // operations of the kind after it, to the step's end
    const char* how;
    const char* reason;
    const char* kind;  // as the console names it, in brackets behind the step's name
};

constexpr char kSystemCallFailed[] = "(BackUpSystemArea, error 5)";  // EIO
constexpr int64_t kChunks = 24;  // 98,703,360 bytes in 4 MiB chunks
constexpr int64_t kHalf = kChunks / 2;
const StreamFault kStreamFaults[] = {
    {"IpodReadFails", platform::FaultOp::read, 3 + 2 * (kChunks - kHalf), "fail",
     "at byte 46,137,344: Input/output error", kSystemCallFailed},
    {"IpodReadComesUpShort", platform::FaultOp::read, 3 + 2 * (kChunks - kHalf), "short",
     "at byte 46,137,344: Input/output error", kSystemCallFailed},
    {"LocalWriteFails", platform::FaultOp::write, 1 + (kChunks - kHalf), "fail",
     "/system-area.bin: Input/output error", kSystemCallFailed},
    {"LocalWriteComesUpShort", platform::FaultOp::write, 1 + (kChunks - kHalf), "short",
     "/system-area.bin: Input/output error", kSystemCallFailed},
    {"LocalCopyReadsBackChanged", platform::FaultOp::read, 2 * (kChunks - kHalf), "corrupt",
     "/system-area.bin does not read back as it was written", "(BackUpSystemArea)"},
};

class BackupStreamFaults : public testing::TestWithParam<StreamFault> {};

TEST_P(BackupStreamFaults, LeaveNoBackupAndWriteNothingToTheIpod) {
    const Baseline& base = installtest::SharedBaseline();
    const StreamFault& fault = GetParam();
    int64_t step_end = -1;
    for (const installtest::StepMark& mark : base.clean.marks)
        if (mark.step == "WriteImageToDevice") step_end = mark.counts[static_cast<size_t>(fault.op)];
    ASSERT_GT(step_end, fault.before_step_end) << "the clean install has no WriteImageToDevice mark";
    const std::string plan = "0/" + std::string(platform::fault_op_name(fault.op)) + ":" +
                             std::to_string(step_end - fault.before_step_end) + ":" + fault.how;
    SCOPED_TRACE(plan);
    const std::string disk = base.fresh_disk("disk.img");
    InstallRun run = installtest::RunInstall(base.setup(disk, plan));
    EXPECT_EQ(run.result.exit_status, installtest::kNothingWrittenStatus) << Said(run.result);
    EXPECT_EQ(run.last_step(), "BackUpSystemArea");
    EXPECT_NE(run.result.err.find("could not be backed up"), std::string::npos) << run.result.err;
    EXPECT_NE(run.result.err.find(fault.reason), std::string::npos) << run.result.err;
    EXPECT_NE(run.result.out.find("quorbel-installer: the install on " + disk + " stopped " + fault.kind + "\n"),
              std::string::npos)
        << run.result.out;
    EXPECT_EQ(BackupFolderOf(run.result), "");
    EXPECT_EQ(installtest::FolderEntries(base.data_home() + "/quorbel/backups"), std::vector<std::string>{});
    EXPECT_TRUE(SameBytes(disk, base.pristine)) << "the iPod changed";
}

INSTANTIATE_TEST_SUITE_P(Backup, BackupStreamFaults, testing::ValuesIn(kStreamFaults),
                         [](const testing::TestParamInfo<StreamFault>& info) { return std::string(info.param.name); });

// A finished backup made by hand, as pruning sees one: a manifest that reads
// and a file of the length it names (its bytes are not looked at).
void fake_backup(const std::string& folder, uint64_t disk_bytes, uint64_t data_first_sector) {
    formats::SystemAreaManifest m;
    m.disk_bytes = disk_bytes;
    m.sector_size = 2048;
    m.data_first_sector = data_first_sector;
    m.data_sectors = (disk_bytes / 2048) - data_first_sector;
    m.model = "ipvd Video (aka 5th Generation)";
    m.created = "2026-01-01T00:00:00Z";
    m.file_bytes = m.system_area_bytes();
    m.file_sha256 = std::string(64, '0');
    fs::create_directories(folder);
    write_text(folder + "/manifest.txt", formats::manifest_text(m));
    write_text(folder + "/system-area.bin", "");
    fs::resize_file(folder + "/system-area.bin", m.file_bytes);
}

// After a successful install the backups are pruned: of each iPod the first
// and the newest three stay; the only backup of another iPod and what is not
// a whole backup are left alone.  Standard output says what went and how much
// the backups use.
TEST(Backup, AnInstallPrunesOldBackupsOfItsIpod) {
    const Baseline& base = installtest::SharedBaseline();
    const std::string disk = base.fresh_disk("disk.img");
    const std::string backups = base.data_home() + "/quorbel/backups";
    const std::string other_ipod = "2026-01-01T00-00-00Z";
    std::vector<std::string> ours;
    for (const char* name : {"2026-01-02T00-00-00Z", "2026-01-03T00-00-00Z", "2026-01-04T00-00-00Z",
                             "2026-01-05T00-00-00Z"}) {
        fake_backup(backups + "/" + name, installtest::kDiskBytes, installtest::kDataStart / 2048);
        ours.push_back(name);
    }
    fake_backup(backups + "/" + other_ipod, 64ull << 20, 100);
    const std::string not_whole = "2026-01-02T00-00-00Z-02";
    fake_backup(backups + "/" + not_whole, installtest::kDiskBytes, installtest::kDataStart / 2048);
    fs::resize_file(backups + "/" + not_whole + "/system-area.bin", 4096);

    InstallRun run = installtest::RunInstall(base.setup(disk));
    ASSERT_EQ(run.result.exit_status, 0) << Said(run.result);
    const std::string made = fs::path(BackupFolderOf(run.result)).filename().string();
    std::vector<std::string> left = installtest::FolderEntries(backups);
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, (std::vector<std::string>{other_ipod, ours[0], not_whole, ours[2], ours[3], made}));
    EXPECT_NE(run.result.out.find("Old backup removed (the iPod's first and newest three are kept): " + backups +
                                  "/" + ours[1] + "\n"),
              std::string::npos)
        << run.result.out;
    EXPECT_NE(run.result.out.find("The backups in " + backups + " use 376.7 MiB (5 backups)\n"), std::string::npos)
        << run.result.out;
}

// A backup onto a file system that fills: a write of the copy is cut short,
// and the next one is refused with ENOSPC.  The install stops before its
// first write to the iPod, naming the lack of space in the system's words,
// and leaves nothing of the backup.  The file system is a 62 MiB tmpfs,
// mounted in a mount namespace of the install's own (it goes with it), so
// that the copy's sixteenth 4 MiB write is the short one.
TEST(Backup, AFileSystemThatFillsIsNamedAndTheIpodIsUnchanged) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root, to mount a small file system";
    const Baseline& base = installtest::SharedBaseline();
    const std::string disk = base.fresh_disk("disk.img");
    const installtest::InstallSetup setup = base.setup(disk);
    const std::string small = base.dir.file("small-data-home");
    fs::remove_all(small);
    fs::create_directories(small);
    std::vector<std::pair<std::string, std::string>> env = installtest::BackupHomeEnvironment(small);
    env.insert(env.end(), {{"QUORBEL_DRIVES", setup.drives}, {"TMPDIR", setup.temp_dir}, {"QUORBEL_FAULT_PLAN", ""}});
    std::vector<std::string> argv = {"unshare", "--mount", "--propagation", "private", "sh", "-c",
                                     "dir=$1; shift\n"
                                     "mount -t tmpfs -o size=62m,mode=0700 quorbel-small \"$dir\" || exit 90\n"
                                     "\"$@\"; status=$?\n"
                                     "echo '--- left in the data home:'; find \"$dir\" -mindepth 1 | sort\n"
                                     "exit $status\n",
                                     "sh", small};
    for (const std::string& word : installtest::InstallCommand()) argv.push_back(word);
    const ProgramResult run = testsupport::run_program(argv, "", env);
    if (run.exit_status == 90 || run.err.rfind("unshare: ", 0) == 0)
        GTEST_SKIP() << "no small file system could be mounted here: " << run.err;

    EXPECT_EQ(run.exit_status, installtest::kNothingWrittenStatus) << Said(run);
    EXPECT_NE(run.err.find("could not be backed up"), std::string::npos) << run.err;
    EXPECT_NE(run.err.find("/system-area.bin: No space left on device"), std::string::npos) << run.err;
    EXPECT_EQ(run.err.find("Input/output error"), std::string::npos) << run.err;
    const size_t listing = run.out.find("--- left in the data home:\n");
    ASSERT_NE(listing, std::string::npos) << run.out;
    EXPECT_EQ(run.out.substr(listing), "--- left in the data home:\n" + small + "/quorbel\n" + small + "/quorbel/backups\n");
    EXPECT_TRUE(SameBytes(disk, base.pristine)) << "the iPod changed";
}

// Backups of this iPod named in the future (made while the clock was set
// ahead): the backup this install made, which it gave as the way to undo it,
// stays and does undo it, and so does the iPod's first; the oldest of the
// future ones goes in its place.
TEST(Backup, PruningKeepsThisInstallsBackupWhenOthersAreNamedInTheFuture) {
    const Baseline& base = installtest::SharedBaseline();
    const std::string disk = base.fresh_disk("disk.img");
    const std::string backups = base.data_home() + "/quorbel/backups";
    const std::vector<std::string> ours = {"2026-01-02T00-00-00Z", "2099-01-01T00-00-00Z", "2099-01-02T00-00-00Z",
                                           "2099-01-03T00-00-00Z"};
    for (const std::string& name : ours)
        fake_backup(backups + "/" + name, installtest::kDiskBytes, installtest::kDataStart / 2048);

    InstallRun run = installtest::RunInstall(base.setup(disk));
    ASSERT_EQ(run.result.exit_status, 0) << Said(run.result);
    const std::string made = BackupFolderOf(run.result);
    ASSERT_EQ(fs::path(made).parent_path(), fs::path(backups)) << run.result.out;
    std::vector<std::string> left = installtest::FolderEntries(backups);
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, (std::vector<std::string>{ours[0], fs::path(made).filename().string(), ours[2], ours[3]}));
    EXPECT_NE(run.result.out.find("Old backup removed (the iPod's first and newest three are kept): " + backups +
                                  "/" + ours[1] + "\n"),
              std::string::npos)
        << run.result.out;
    ExpectRestoredTo(disk, made, base.pristine);
}

}  // namespace
