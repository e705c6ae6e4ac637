// Undoing an install: the installer backs up the iPod's system area (every
// byte in front of the data partition) before its first write, and
// `skarpel DISK --restore FOLDER` puts it back.  Install then restore gives
// back the disk byte for byte, on an image and on a loop device with
// 2048-byte sectors; every refusal writes nothing; a root install for a sudo
// user gives the backup to that user.
#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "formats/sha256.h"
#include "formats/system_area_manifest.h"
#include "tests/install_robustness/install_harness.h"
#include "tests/support/checkers.h"
#include "tests/support/disk_bytes.h"
#include "tests/support/loop_device.h"
#include "tests/support/run_program.h"
#include "tests/support/simulated_ipod.h"
#include "tests/support/temp_dir.h"

namespace fs = std::filesystem;

namespace {

using installtest::Baseline;
using installtest::InstallRun;
using testsupport::ProgramResult;
using testsupport::run_program;

constexpr char kSavedLine[] = "Backup of the iPod's system area saved to ";

std::string failure_of(const ProgramResult& r) {
    return "exit " + std::to_string(r.exit_status) + "\n" + r.out + r.err;
}

// The folder the install's one line names.
std::string backup_folder_of(const ProgramResult& install) {
    const size_t at = install.out.find(kSavedLine);
    if (at == std::string::npos) return {};
    const size_t start = at + std::string(kSavedLine).size();
    return install.out.substr(start, install.out.find('\n', start) - start);
}

ProgramResult skarpel(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {testsupport::bin_path("skarpel")};
    argv.insert(argv.end(), args.begin(), args.end());
    return run_program(argv);
}

// Every byte of the two disks, compared by an independent tool.
bool same_bytes(const std::string& a, const std::string& b) { return run_program({"cmp", "-s", a, b}).exit_status == 0; }

std::string read_text(const std::string& path) {
    std::ostringstream text;
    text << std::ifstream(path).rdbuf();
    return text.str();
}

void write_text(const std::string& path, const std::string& text) { std::ofstream(path, std::ios::trunc) << text; }

// The line of a manifest with the key.
std::string manifest_value(const std::string& folder, const std::string& key) {
    std::istringstream lines(read_text(folder + "/manifest.txt"));
    for (std::string line; std::getline(lines, line);)
        if (line.rfind(key + " ", 0) == 0) return line.substr(key.size() + 1);
    return {};
}

// sha256sum's digest of the first `bytes` bytes of a file.
std::string sha256sum_of(const std::string& path, uint64_t bytes) {
    const ProgramResult r =
        run_program({"sh", "-c", "head -c \"$1\" \"$2\" | sha256sum", "sh", std::to_string(bytes), path});
    return r.exit_status == 0 ? r.out.substr(0, r.out.find(' ')) : "sha256sum failed: " + r.err;
}

// The listing lines of skarpel -l, without the lines that name the disk.
std::string listing_of(const std::string& drive) {
    ProgramResult list = skarpel({drive, "-l"});
    return std::to_string(list.exit_status) + "\n" + list.out;
}

// The partition table as sfdisk reads it, the image's name left out.
std::string table_of(const std::string& image) {
    std::string dump = testsupport::sfdisk_dump(image).out;
    for (size_t at; (at = dump.find(image)) != std::string::npos;) dump.replace(at, image.size(), "DISK");
    return dump;
}

// An installed copy of the simulated iPod and the backup its install made.
struct Installed {
    std::string disk;
    std::string folder;
};

Installed install_onto_fresh_disk(const Baseline& base, const std::string& name) {
    Installed installed{base.fresh_disk(name), {}};
    InstallRun run = installtest::RunInstall(base.setup(installed.disk));
    EXPECT_EQ(run.result.exit_status, 0) << failure_of(run.result);
    installed.folder = backup_folder_of(run.result);
    return installed;
}

mode_t mode_of(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

uid_t owner_of(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 ? st.st_uid : static_cast<uid_t>(-1);
}

TEST(Restore, InstallThenRestoreGivesBackTheDiskByteForByte) {
    const Baseline& base = installtest::SharedBaseline();
    const Installed installed = install_onto_fresh_disk(base, "disk.img");
    ASSERT_FALSE(installed.folder.empty());
    const std::string drive = installed.disk + "@2048";

    // The backup: in the data home, named by the UTC time, closed to others.
    EXPECT_EQ(fs::path(installed.folder).parent_path(), fs::path(base.data_home()) / "quorbel" / "backups");
    EXPECT_EQ(mode_of(installed.folder), 0700u);
    EXPECT_EQ(mode_of(installed.folder + "/system-area.bin"), 0600u);
    EXPECT_EQ(mode_of(installed.folder + "/manifest.txt"), 0600u);
    EXPECT_EQ(testsupport::file_size(installed.folder + "/system-area.bin"), installtest::kDataStart);
    EXPECT_EQ(manifest_value(installed.folder, "disk-bytes"), std::to_string(installtest::kDiskBytes));
    EXPECT_EQ(manifest_value(installed.folder, "sector-size"), "2048");
    EXPECT_EQ(manifest_value(installed.folder, "data-first-sector"), "48195");
    EXPECT_EQ(manifest_value(installed.folder, "data-sectors"), std::to_string(installtest::kDataBytes / 2048));
    EXPECT_EQ(manifest_value(installed.folder, "model"), "ipvd Video (aka 5th Generation)");
    // The digest the backup computed from the iPod's bytes as it streamed
    // them is what an independent tool gives of the file and of the iPod's
    // system area.
    const std::string area_digest = sha256sum_of(base.pristine, installtest::kDataStart);
    EXPECT_EQ(sha256sum_of(installed.folder + "/system-area.bin", installtest::kDataStart), area_digest);
    EXPECT_EQ(manifest_value(installed.folder, "file"),
              "system-area.bin " + std::to_string(installtest::kDataStart) + " " + area_digest);

    const std::string original_listing = listing_of(base.pristine + "@2048");
    ASSERT_NE(listing_of(drive), original_listing) << "the install changed nothing skarpel -l shows";
    ProgramResult restore = skarpel({drive, "--restore", installed.folder});
    ASSERT_EQ(restore.exit_status, 0) << failure_of(restore);
    EXPECT_NE(restore.err.find("[INFO] System area restored from " + installed.folder +
                               "; the data partition was not touched.\n"),
              std::string::npos)
        << restore.err;
    EXPECT_TRUE(same_bytes(installed.disk, base.pristine)) << "the restored disk differs from the original";
    EXPECT_EQ(listing_of(drive), original_listing);
    EXPECT_EQ(table_of(installed.disk), table_of(base.pristine));

    // Run again on the disk that already holds the backup: done, nothing written.
    const std::string counts = base.dir.file("restore-counts");
    ProgramResult again = run_program({testsupport::bin_path("skarpel"), drive, "--restore", installed.folder}, "",
                                      {{"QUORBEL_FAULT_COUNT", counts}});
    EXPECT_EQ(again.exit_status, 0) << failure_of(again);
    const std::vector<platform::FaultCounts> lines = platform::read_fault_count_file(counts);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0][platform::FaultOp::write], 0);
    EXPECT_TRUE(same_bytes(installed.disk, base.pristine));
}

// A second install backs up the installed state into a folder of its own;
// the earliest folder by name is the original state.
TEST(Restore, EachInstallAddsAFolderAndTheEarliestIsTheOriginal) {
    const Baseline& base = installtest::SharedBaseline();
    const Installed first = install_onto_fresh_disk(base, "disk.img");
    InstallRun second = installtest::RunInstall(base.setup(first.disk));
    ASSERT_EQ(second.result.exit_status, 0) << failure_of(second.result);
    const std::string later = backup_folder_of(second.result);
    ASSERT_FALSE(later.empty());
    ASSERT_NE(later, first.folder);
    std::vector<std::string> names = installtest::FolderEntries(base.data_home() + "/quorbel/backups");
    ASSERT_EQ(names.size(), 2u);
    EXPECT_EQ(base.data_home() + "/quorbel/backups/" + names[0], first.folder) << "names must sort by time";

    ProgramResult to_installed = skarpel({first.disk + "@2048", "--restore", later});
    ASSERT_EQ(to_installed.exit_status, 0) << failure_of(to_installed);
    EXPECT_EQ(installtest::WholeDiskDigest(first.disk), base.finished);
    ProgramResult to_original = skarpel({first.disk + "@2048", "--restore", first.folder});
    ASSERT_EQ(to_original.exit_status, 0) << failure_of(to_original);
    EXPECT_TRUE(same_bytes(first.disk, base.pristine));
}

// A backup is written under an unfinished name and named only when whole.
// The next run removes what a killed run left, and leaves alone a folder
// whose run still works in it (it holds the folder's lock) and every
// finished backup.
TEST(Restore, ANextRunRemovesOnlyTheUnfinishedFoldersOfKilledRuns) {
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
    ASSERT_EQ(run.result.exit_status, 0) << failure_of(run.result);
    const std::string made = backup_folder_of(run.result);
    ASSERT_EQ(fs::path(made).parent_path(), fs::path(backups));
    std::vector<std::string> left = installtest::FolderEntries(backups);
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, (std::vector<std::string>{working, finished, fs::path(made).filename().string()}));
    EXPECT_EQ(read_text(backups + "/" + finished + "/manifest.txt"), "a finished backup\n");
    ProgramResult restore = skarpel({disk + "@2048", "--restore", made});
    ASSERT_EQ(restore.exit_status, 0) << failure_of(restore);
    EXPECT_TRUE(same_bytes(disk, base.pristine));
}

// A backup that fails in the middle of its one pass over the iPod: the
// iPod's read fails or comes up short, the local file cannot be written, or
// the local copy reads back other than it was written.  The install stops
// with the reason, leaves no backup folder (neither a published nor an
// unfinished one), and not one byte of the iPod changed.
//
// The operations are counted back from the end of WriteImageToDevice, whose
// last read and write are sector zero's.  The stream reads its first chunk
// from the iPod, then for each chunk reads the next one from the iPod and
// the chunk's copy back; behind the last read-back come the manifest's
// read-back and the new sector zero's read.  Behind the stream's 24 chunk
// writes come the manifest's and sector zero's writes.  The reason each
// case expects shows that the fault hit the operation it was meant for.
struct StreamFault {
    const char* name;
    platform::FaultOp op;
    int64_t before_step_end;  // operations of the kind after it, to the step's end
    const char* how;
    const char* reason;
};

constexpr int64_t kChunks = 24;  // 98,703,360 bytes in 4 MiB chunks
constexpr int64_t kHalf = kChunks / 2;
const StreamFault kStreamFaults[] = {
    {"IpodReadFails", platform::FaultOp::read, 4 + 2 * (kChunks - kHalf), "fail",
     "at byte 46,137,344: Input/output error"},
    {"IpodReadComesUpShort", platform::FaultOp::read, 4 + 2 * (kChunks - kHalf), "short",
     "at byte 46,137,344: Input/output error"},
    {"LocalWriteFails", platform::FaultOp::write, 2 + (kChunks - kHalf), "fail",
     "/system-area.bin: Input/output error"},
    {"LocalWriteComesUpShort", platform::FaultOp::write, 2 + (kChunks - kHalf), "short",
     "/system-area.bin: Input/output error"},
    {"LocalCopyReadsBackChanged", platform::FaultOp::read, 1 + 2 * (kChunks - kHalf), "corrupt",
     "/system-area.bin does not read back as it was written"},
};

class BackupStreamFaults : public testing::TestWithParam<StreamFault> {};

TEST_P(BackupStreamFaults, LeaveNoBackupAndWriteNothingToTheIpod) {
    const Baseline& base = installtest::SharedBaseline();
    const StreamFault& fault = GetParam();
    int64_t step_end = -1;
    for (const installtest::StepMark& mark : base.clean.marks)
        if (mark.step == "RunPatcher") step_end = mark.counts[static_cast<size_t>(fault.op)];
    ASSERT_GT(step_end, fault.before_step_end) << "the clean install has no RunPatcher mark";
    const std::string plan = "0/" + std::string(platform::fault_op_name(fault.op)) + ":" +
                             std::to_string(step_end - fault.before_step_end) + ":" + fault.how;
    SCOPED_TRACE(plan);
    const std::string disk = base.fresh_disk("disk.img");
    InstallRun run = installtest::RunInstall(base.setup(disk, plan));
    EXPECT_EQ(run.result.exit_status, installtest::kNothingWrittenStatus) << failure_of(run.result);
    EXPECT_EQ(run.last_step(), "WriteImageToDevice");
    EXPECT_NE(run.result.err.find("could not be backed up"), std::string::npos) << run.result.err;
    EXPECT_NE(run.result.err.find(fault.reason), std::string::npos) << run.result.err;
    EXPECT_EQ(backup_folder_of(run.result), "");
    EXPECT_EQ(installtest::FolderEntries(base.data_home() + "/quorbel/backups"), std::vector<std::string>{});
    EXPECT_TRUE(same_bytes(disk, base.pristine)) << "the iPod changed";
}

INSTANTIATE_TEST_SUITE_P(Backup, BackupStreamFaults, testing::ValuesIn(kStreamFaults),
                         [](const testing::TestParamInfo<StreamFault>& info) { return std::string(info.param.name); });

// A backup onto a file system that fills: a write of the copy is cut short,
// and the next one is refused with ENOSPC.  The install stops before its
// first write to the iPod, naming the lack of space in the system's words,
// and leaves nothing of the backup.  The file system is a 62 MiB tmpfs,
// mounted in a mount namespace of the install's own (it goes with it), so
// that the copy's sixteenth 4 MiB write is the short one.
TEST(Restore, ABackupFileSystemThatFillsIsNamedAndTheIpodIsUnchanged) {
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
    const ProgramResult run = run_program(argv, "", env);
    if (run.exit_status == 90 || run.err.rfind("unshare: ", 0) == 0)
        GTEST_SKIP() << "no small file system could be mounted here: " << run.err;

    EXPECT_EQ(run.exit_status, installtest::kNothingWrittenStatus) << failure_of(run);
    EXPECT_NE(run.err.find("could not be backed up"), std::string::npos) << run.err;
    EXPECT_NE(run.err.find("/system-area.bin: No space left on device"), std::string::npos) << run.err;
    EXPECT_EQ(run.err.find("Input/output error"), std::string::npos) << run.err;
    const size_t listing = run.out.find("--- left in the data home:\n");
    ASSERT_NE(listing, std::string::npos) << run.out;
    EXPECT_EQ(run.out.substr(listing), "--- left in the data home:\n" + small + "/quorbel\n" + small + "/quorbel/backups\n");
    EXPECT_TRUE(same_bytes(disk, base.pristine)) << "the iPod changed";
}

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
TEST(Restore, AnInstallPrunesOldBackupsOfItsIpod) {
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
    ASSERT_EQ(run.result.exit_status, 0) << failure_of(run.result);
    const std::string made = fs::path(backup_folder_of(run.result)).filename().string();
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

// Backups of this iPod named in the future (made while the clock was set
// ahead): the backup this install made, which it gave as the way to undo it,
// stays and does undo it, and so does the iPod's first; the oldest of the
// future ones goes in its place.
TEST(Restore, PruningKeepsThisInstallsBackupWhenOthersAreNamedInTheFuture) {
    const Baseline& base = installtest::SharedBaseline();
    const std::string disk = base.fresh_disk("disk.img");
    const std::string backups = base.data_home() + "/quorbel/backups";
    const std::vector<std::string> ours = {"2026-01-02T00-00-00Z", "2099-01-01T00-00-00Z", "2099-01-02T00-00-00Z",
                                           "2099-01-03T00-00-00Z"};
    for (const std::string& name : ours)
        fake_backup(backups + "/" + name, installtest::kDiskBytes, installtest::kDataStart / 2048);

    InstallRun run = installtest::RunInstall(base.setup(disk));
    ASSERT_EQ(run.result.exit_status, 0) << failure_of(run.result);
    const std::string made = backup_folder_of(run.result);
    ASSERT_EQ(fs::path(made).parent_path(), fs::path(backups)) << run.result.out;
    std::vector<std::string> left = installtest::FolderEntries(backups);
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, (std::vector<std::string>{ours[0], fs::path(made).filename().string(), ours[2], ours[3]}));
    EXPECT_NE(run.result.out.find("Old backup removed (the iPod's first and newest three are kept): " + backups +
                                  "/" + ours[1] + "\n"),
              std::string::npos)
        << run.result.out;
    ProgramResult restore = skarpel({disk + "@2048", "--restore", made});
    ASSERT_EQ(restore.exit_status, 0) << failure_of(restore);
    EXPECT_TRUE(same_bytes(disk, base.pristine));
}

// A backup made before the manifest held the disk's identity (format 1)
// still restores, byte for byte.
TEST(Restore, ABackupOfTheFirstFormatStillRestores) {
    const Baseline& base = installtest::SharedBaseline();
    const Installed installed = install_onto_fresh_disk(base, "disk.img");
    ASSERT_FALSE(installed.folder.empty());
    std::string body = read_text(installed.folder + "/manifest.txt");
    ASSERT_EQ(body.rfind("quorbel system-area backup 2\n", 0), 0u) << body;
    body.replace(0, body.find('\n'), "quorbel system-area backup 1");
    for (const char* key : {"disk-vendor", "disk-model", "disk-serial", "manifest-sha256"}) {
        const size_t at = body.find(std::string("\n") + key + " ");
        ASSERT_NE(at, std::string::npos) << key;
        body.erase(at + 1, body.find('\n', at + 1) - at);
    }
    write_text(installed.folder + "/manifest.txt",
               body + "manifest-sha256 " + formats::sha256_hex(body.data(), body.size()) + "\n");
    ProgramResult restore = skarpel({installed.disk + "@2048", "--restore", installed.folder});
    ASSERT_EQ(restore.exit_status, 0) << failure_of(restore);
    EXPECT_TRUE(same_bytes(installed.disk, base.pristine));
}

// A backup whose path the restore could not open is refused before anything
// is made or written.
TEST(Restore, ABackupPathTooLongForTheRestoreIsRefusedBeforeAnyWrite) {
    const Baseline& base = installtest::SharedBaseline();
    const std::string disk = base.fresh_disk("disk.img");
    std::string data_home = base.dir.file("long");
    while (data_home.size() < 4080) data_home += "/" + std::string(200, 'd');
    installtest::InstallSetup setup = base.setup(disk);
    setup.data_home = data_home;
    InstallRun run = installtest::RunInstall(setup);
    EXPECT_EQ(run.result.exit_status, installtest::kNothingWrittenStatus) << failure_of(run.result);
    EXPECT_NE(run.result.err.find("characters long, more than the 4095 that skarpel --restore can open"),
              std::string::npos)
        << run.result.err;
    EXPECT_EQ(installtest::WholeDiskDigest(disk), installtest::WholeDiskDigest(base.pristine));
    EXPECT_FALSE(fs::exists(base.dir.file("long")));
}

// A change made to the disk or to the backup before the restore.
struct Refusal {
    const char* name;
    void (*spoil)(const std::string& disk, const std::string& folder);
    const char* says;
};

void flip_byte(const std::string& path, uint64_t offset) {
    std::vector<uint8_t> byte = testsupport::read_file_bytes(path, offset, 1);
    byte[0] ^= 0x01;
    testsupport::write_file_bytes(path, offset, byte);
}

const Refusal kRefusals[] = {
    {"AnotherIpodsBackup",
     [](const std::string& disk, const std::string&) {
         // The same disk size, but a data partition one sector shorter.
         std::vector<uint8_t> count = testsupport::read_file_bytes(disk, 474, 4);
         testsupport::put_le32(count, 0, testsupport::get_le32(count, 0) - 1);
         testsupport::write_file_bytes(disk, 474, count);
     },
     "is of another iPod: its data partition begins at sector 48195"},
    {"DiskOfAnotherSize",
     [](const std::string& disk, const std::string&) { fs::resize_file(disk, installtest::kDiskBytes + (1 << 20)); },
     "is of a disk of 243269632 bytes"},
    {"ChangedManifest",
     [](const std::string&, const std::string& folder) {
         std::string text = read_text(folder + "/manifest.txt");
         text.replace(text.find("created 2"), 9, "created 1");
         write_text(folder + "/manifest.txt", text);
     },
     "the manifest was changed: its checksum does not match"},
    {"ChangedFile", [](const std::string&, const std::string& folder) { flip_byte(folder + "/system-area.bin", 70000000); },
     "system-area.bin was changed: its checksum does not match the manifest's"},
    {"ShortenedFile",
     [](const std::string&, const std::string& folder) {
         fs::resize_file(folder + "/system-area.bin", installtest::kDataStart - 2048);
     },
     "system-area.bin is not a file of 98703360 bytes, as the manifest says"},
    {"MissingFile", [](const std::string&, const std::string& folder) { fs::remove(folder + "/system-area.bin"); },
     "system-area.bin: No such file or directory"},
    {"MissingManifest", [](const std::string&, const std::string& folder) { fs::remove(folder + "/manifest.txt"); },
     "manifest.txt: No such file or directory"},
};

class RestoreRefused : public testing::TestWithParam<Refusal> {};

TEST_P(RestoreRefused, WritesNothingAndSaysWhy) {
    const Refusal& refusal = GetParam();
    const Baseline& base = installtest::SharedBaseline();
    const Installed installed = install_onto_fresh_disk(base, "disk.img");
    ASSERT_FALSE(installed.folder.empty());
    refusal.spoil(installed.disk, installed.folder);
    const std::string before = installtest::WholeDiskDigest(installed.disk);

    ProgramResult restore = skarpel({installed.disk + "@2048", "--restore", installed.folder});
    EXPECT_EQ(restore.exit_status, 6) << failure_of(restore);
    EXPECT_NE(restore.err.find("[ERR]  Refusing to restore: "), std::string::npos) << restore.err;
    EXPECT_NE(restore.err.find(refusal.says), std::string::npos) << restore.err;
    EXPECT_NE(restore.err.find("[ERR]  --restore failed.\n"), std::string::npos) << restore.err;
    EXPECT_EQ(installtest::WholeDiskDigest(installed.disk), before) << "a refused restore wrote to the disk";
}

INSTANTIATE_TEST_SUITE_P(Spoiled, RestoreRefused, testing::ValuesIn(kRefusals),
                         [](const testing::TestParamInfo<Refusal>& info) { return std::string(info.param.name); });

TEST(Restore, RoundTripOnALoopDeviceWith2048ByteSectors) {
    const Baseline& base = installtest::SharedBaseline();
    const std::string disk = base.fresh_disk("loop-disk.img");
    std::string folder;
    {
        QUORBEL_REQUIRE_LOOP(loop, disk, 2048);
        InstallRun run = installtest::RunInstall(base.setup(loop->path()));
        ASSERT_EQ(run.result.exit_status, 0) << failure_of(run.result);
        folder = backup_folder_of(run.result);
        ASSERT_FALSE(folder.empty());
        ProgramResult restore = skarpel({loop->path(), "--restore", folder});
        ASSERT_EQ(restore.exit_status, 0) << failure_of(restore);
        ASSERT_TRUE(loop->detach());
    }
    EXPECT_TRUE(same_bytes(disk, base.pristine)) << "the restored disk differs from the original";
}

// A throwaway ordinary user with its home in the test's folder, removed on
// every path.
class ThrowawayUser {
public:
    explicit ThrowawayUser(const std::string& home_parent) {
        static std::atomic<int> serial{0};
        name_ = "qrb" + std::to_string(::getpid() % 100000) + "x" + std::to_string(serial++);
        home_ = home_parent + "/" + name_;
        made_ = run_program({"useradd", "-m", "-d", home_, "-s", "/usr/sbin/nologin", name_}).exit_status == 0;
        if (made_) {
            const struct passwd* entry = ::getpwnam(name_.c_str());
            made_ = entry != nullptr;
            if (entry) {
                uid_ = entry->pw_uid;
                gid_ = entry->pw_gid;
            }
        }
    }
    ~ThrowawayUser() {
        if (made_) run_program({"userdel", "-r", name_});
    }
    ThrowawayUser(const ThrowawayUser&) = delete;
    ThrowawayUser& operator=(const ThrowawayUser&) = delete;

    bool made() const { return made_; }
    const std::string& home() const { return home_; }
    uid_t uid() const { return uid_; }
    gid_t gid() const { return gid_; }

private:
    std::string name_, home_;
    uid_t uid_ = 0;
    gid_t gid_ = 0;
    bool made_ = false;
};

TEST(Restore, UnderSudoTheBackupBelongsToTheInvokingUser) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root, as the installer under sudo runs";
    const Baseline& base = installtest::SharedBaseline();
    ThrowawayUser user(base.dir.path());
    if (!user.made()) GTEST_SKIP() << "useradd could not make a throwaway user";
    const std::string disk = base.fresh_disk("sudo-disk.img");
    std::vector<std::pair<std::string, std::string>> env = {
        {"QUORBEL_DRIVES", disk + "@2048"}, {"TMPDIR", base.temp_dir()},
        // As sudo sets them; root's own settings must not count for the user.
        {"SUDO_UID", std::to_string(user.uid())}, {"SUDO_GID", std::to_string(user.gid())},
        {"SUDO_USER", "someone"}, {"PKEXEC_UID", ""}, {"HOME", "/root"}, {"XDG_DATA_HOME", base.data_home()}};
    ProgramResult run = run_program(installtest::InstallCommand(), "", env);
    ASSERT_EQ(run.exit_status, 0) << failure_of(run);
    const std::string folder = backup_folder_of(run);
    ASSERT_EQ(folder.rfind(user.home() + "/.local/share/quorbel/backups/", 0), 0u) << folder;
    EXPECT_FALSE(fs::exists(base.data_home() + "/quorbel")) << "root's XDG_DATA_HOME was used";

    for (const std::string& path : {user.home() + "/.local", user.home() + "/.local/share",
                                    user.home() + "/.local/share/quorbel", user.home() + "/.local/share/quorbel/backups",
                                    folder}) {
        EXPECT_EQ(owner_of(path), user.uid()) << path;
        EXPECT_EQ(mode_of(path), 0700u) << path;
    }
    for (const std::string& path : {folder + "/system-area.bin", folder + "/manifest.txt"}) {
        EXPECT_EQ(owner_of(path), user.uid()) << path;
        EXPECT_EQ(mode_of(path), 0600u) << path;
    }
    ProgramResult restore = skarpel({disk + "@2048", "--restore", folder});
    ASSERT_EQ(restore.exit_status, 0) << failure_of(restore);
    EXPECT_TRUE(same_bytes(disk, base.pristine));
}

}  // namespace
