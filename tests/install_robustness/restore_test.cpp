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
#include "tests/support/text_files.h"

namespace fs = std::filesystem;

namespace {

using testsupport::read_text;
using testsupport::write_text;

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
using testsupport::run_program;

// The line of a manifest with the key.
std::string manifest_value(const std::string& folder, const std::string& key) {
    // The prefix test needs the key at the start of the line and a space right behind it, so
    // "model" does not pick up the "disk-model" line. The first matching line wins; a missing key
    // gives an empty string, which fails the comparisons below instead of throwing.
    std::istringstream lines(read_text(folder + "/manifest.txt"));
    for (std::string line; std::getline(lines, line);)
        if (line.rfind(key + " ", 0) == 0) return line.substr(key.size() + 1);
    return {};
}

// sha256sum's digest of the first `bytes` bytes of a file.
std::string sha256sum_of(const std::string& path, uint64_t bytes) {
    // The byte count and the path reach the shell as $1 and $2 (the second "sh" fills $0), so a
    // path with spaces or quotes is never read as shell code.
    const ProgramResult r =
        run_program({"sh", "-c", "head -c \"$1\" \"$2\" | sha256sum", "sh", std::to_string(bytes), path});
    // sha256sum prints the digest, a space and then the input's name, hence the cut at the first
    // space. A failure comes back as text that can equal no digest, so the comparison fails and
    // shows the cause.
    return r.exit_status == 0 ? r.out.substr(0, r.out.find(' ')) : "sha256sum failed: " + r.err;
}

// The listing lines of skarpel -l, without the lines that name the disk.
std::string listing_of(const std::string& drive) {
    ProgramResult list = RunSkarpel({drive, "-l"});
    return std::to_string(list.exit_status) + "\n" + list.out;
}

// The partition table as sfdisk reads it, the image's name left out.
std::string table_of(const std::string& image) {
    std::string dump = testsupport::sfdisk_dump(image).out;
    // sfdisk's dump repeats the image's name for each partition, so every occurrence has to go
    // before the dumps of two images can be equal. Each search starts at the beginning again, and
    // the loop ends because "DISK" does not contain the image's path.
    for (size_t at; (at = dump.find(image)) != std::string::npos;) dump.replace(at, image.size(), "DISK");
    return dump;
}

// Uses lstat, so a symbolic link is reported as itself. The mask drops the file type and keeps the
// permission bits with setuid, setgid and sticky; a failed call gives 0, which matches neither
// 0600 nor 0700.
mode_t mode_of(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// Failure is reported as -1 rather than 0, because 0 is root's own id and would pass for a real
// owner.
uid_t owner_of(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 ? st.st_uid : static_cast<uid_t>(-1);
}

TEST(Restore, InstallThenRestoreGivesBackTheDiskByteForByte) {
    const Baseline& base = installtest::SharedBaseline();
    const Installed installed = InstallOntoFreshDisk(base, "disk.img");
    ASSERT_FALSE(installed.folder.empty());
    // An image file has no sector size to ask for, so the suffix gives it; the loop device test
    // below passes its path bare.
    const std::string drive = installed.disk + "@2048";

    // The backup: in the data home, named by the UTC time, closed to others.
    EXPECT_EQ(fs::path(installed.folder).parent_path(), fs::path(base.data_home()) / "quorbel" / "backups");
    EXPECT_EQ(mode_of(installed.folder), 0700u);
    EXPECT_EQ(mode_of(installed.folder + "/system-area.bin"), 0600u);
    EXPECT_EQ(mode_of(installed.folder + "/manifest.txt"), 0600u);
    // The area runs from byte 0 up to the data partition: 48195 sectors of 2048 bytes are 98703360
    // bytes, the size that the ShortenedFile refusal quotes.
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
    // Without this difference the equal listings after the restore would prove nothing.
    ASSERT_NE(listing_of(drive), original_listing) << "the install changed nothing skarpel -l shows";
    ProgramResult restore = RunSkarpel({drive, "--restore", installed.folder});
    ASSERT_EQ(restore.exit_status, 0) << Said(restore);
    EXPECT_NE(restore.err.find("[INFO] System area restored from " + installed.folder +
                               "; the data partition was not touched.\n"),
              std::string::npos)
        << restore.err;
    EXPECT_TRUE(SameBytes(installed.disk, base.pristine)) << "the restored disk differs from the original";
    EXPECT_EQ(listing_of(drive), original_listing);
    EXPECT_EQ(table_of(installed.disk), table_of(base.pristine));

    // Run again on the disk that already holds the backup: done, nothing written.
    const std::string counts = base.dir.file("restore-counts");
    ProgramResult again = run_program({testsupport::bin_path("skarpel"), drive, "--restore", installed.folder}, "",
                                      {{"QUORBEL_FAULT_COUNT", counts}});
    EXPECT_EQ(again.exit_status, 0) << Said(again);
    const std::vector<platform::FaultCounts> lines = platform::read_fault_count_file(counts);
    ASSERT_EQ(lines.size(), 1u);
    // Equal bytes alone could not tell "nothing written" from the same bytes written once more;
    // the write count does.
    EXPECT_EQ(lines[0][platform::FaultOp::write], 0);
    EXPECT_TRUE(SameBytes(installed.disk, base.pristine));
}

// A backup made before the manifest held the disk's identity (format 1)
// still restores, byte for byte.
TEST(Restore, ABackupOfTheFirstFormatStillRestores) {
    const Baseline& base = installtest::SharedBaseline();
    const Installed installed = InstallOntoFreshDisk(base, "disk.img");
    ASSERT_FALSE(installed.folder.empty());
    // The old manifest is made from the new one: the version line is rewritten, the three identity
    // lines and the checksum are cut out, and a new checksum is appended.
    std::string body = read_text(installed.folder + "/manifest.txt");
    ASSERT_EQ(body.rfind("quorbel system-area backup 2\n", 0), 0u) << body;
    body.replace(0, body.find('\n'), "quorbel system-area backup 1");
    for (const char* key : {"disk-vendor", "disk-model", "disk-serial", "manifest-sha256"}) {
        // The newline in front ties the match to the start of a line. That newline stays; the
        // erase begins behind it and takes the line with its own newline. With newlines at 10 and
        // 20 it removes 10 bytes, 11 to 20.
        const size_t at = body.find(std::string("\n") + key + " ");
        ASSERT_NE(at, std::string::npos) << key;
        body.erase(at + 1, body.find('\n', at + 1) - at);
    }
    // The checksum covers every byte in front of its own line, the last newline included, so body
    // must be final before it is hashed.
    write_text(installed.folder + "/manifest.txt",
               body + "manifest-sha256 " + formats::sha256_hex(body.data(), body.size()) + "\n");
    ExpectRestoredTo(installed.disk, installed.folder, base.pristine);
}

// A backup whose path the restore could not open is refused before anything
// is made or written.
TEST(Restore, ABackupPathTooLongForTheRestoreIsRefusedBeforeAnyWrite) {
    const Baseline& base = installtest::SharedBaseline();
    const std::string disk = base.fresh_disk("disk.img");
    // Each pass adds 201 characters, in components of 200 because a single file name may have at
    // most 255. The loop leaves a path of 4080 to 4280 characters; "/quorbel/backups/" adds 17
    // more, so even 4080 comes to 4097, past the limit of 4095.
    std::string data_home = base.dir.file("long");
    while (data_home.size() < 4080) data_home += "/" + std::string(200, 'd');
    installtest::InstallSetup setup = base.setup(disk);
    setup.data_home = data_home;
    InstallRun run = installtest::RunInstall(setup);
    EXPECT_EQ(run.result.exit_status, installtest::kNothingWrittenStatus) << Said(run.result);
    EXPECT_NE(run.result.err.find("characters long, more than the 4095 that skarpel --restore can open"),
              std::string::npos)
        << run.result.err;
    EXPECT_EQ(installtest::WholeDiskDigest(disk), installtest::WholeDiskDigest(base.pristine));
    EXPECT_FALSE(fs::exists(base.dir.file("long")));
}

// A change made to the disk or to the backup before the restore.
struct Refusal {
    const char* name;
    // A plain function pointer, so the lambdas in the table cannot capture; whatever they change
    // comes in as the disk and the backup folder.
    void (*spoil)(const std::string& disk, const std::string& folder);
    const char* says;
};

// Flipping the lowest bit changes the byte whatever it was and leaves the file's length alone, so
// only a checksum can notice. The offset must lie inside the file: ChangedFile's 70000000 is below
// 98703360.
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
         // An MBR's table starts at byte 446 with 16 bytes an entry and the sector count 12 bytes
         // into it, so 446 + 16 + 12 = 474 is the second entry's count. The start sector stays as
         // it was; the partition's length alone sets the disk apart from the backup's.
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
         // Changes the first digit of the year and keeps the length, so the line still looks like
         // a date. The checksum line is left stale, unlike in the first-format test, which
         // computes it anew.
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
    const Installed installed = InstallOntoFreshDisk(base, "disk.img");
    ASSERT_FALSE(installed.folder.empty());
    // Some of the cases change the disk itself, so the digest is taken after the spoiling; what
    // has to stay the same is the disk as the restore finds it.
    refusal.spoil(installed.disk, installed.folder);
    const std::string before = installtest::WholeDiskDigest(installed.disk);

    ProgramResult restore = RunSkarpel({installed.disk + "@2048", "--restore", installed.folder});
    EXPECT_EQ(restore.exit_status, 6) << Said(restore);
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
        ASSERT_EQ(run.result.exit_status, 0) << Said(run.result);
        folder = BackupFolderOf(run.result);
        ASSERT_FALSE(folder.empty());
        ProgramResult restore = RunSkarpel({loop->path(), "--restore", folder});
        ASSERT_EQ(restore.exit_status, 0) << Said(restore);
        // Detached before the image is compared, so that what was written through the device is in
        // the file and nothing is still held back by it.
        ASSERT_TRUE(loop->detach());
    }
    EXPECT_TRUE(SameBytes(disk, base.pristine)) << "the restored disk differs from the original";
}

// A throwaway ordinary user with its home in the test's folder, removed on
// every path.
class ThrowawayUser {
public:
    // The name joins the last five digits of the process id and a counter, so users made in one
    // process differ: process 1234567 makes "qrb34567x0", then "qrb34567x1". A user that could not
    // be made shows only in made(); uid() and gid() may then still be 0, root's ids, and must not
    // be used.
    explicit ThrowawayUser(const std::string& home_parent) {
        static std::atomic<int> serial{0};
        name_ = "qrb" + std::to_string(::getpid() % 100000) + "x" + std::to_string(serial++);
        home_ = home_parent + "/" + name_;
        made_ = run_program({"useradd", "-m", "-d", home_, "-s", "/usr/sbin/nologin", name_}).exit_status == 0;
        if (made_) {
            // The entry points into storage that a later lookup may overwrite, so the ids are
            // copied out at once.
            const struct passwd* entry = ::getpwnam(name_.c_str());
            made_ = entry != nullptr;
            if (entry) {
                uid_ = entry->pw_uid;
                gid_ = entry->pw_gid;
            }
        }
    }
    ~ThrowawayUser() {
        // Runs only for a user that this object made; -r takes the home along, and with it the
        // backups inside, so the object must outlive every check of them.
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
    // The ids are the real user's but SUDO_USER is another name, so the backup can reach the
    // expected home only through the ids. HOME and XDG_DATA_HOME name places that must go unused.
    std::vector<std::pair<std::string, std::string>> env = {
        {"QUORBEL_DRIVES", disk + "@2048"}, {"TMPDIR", base.temp_dir()},
        // As sudo sets them; root's own settings must not count for the user.
        {"SUDO_UID", std::to_string(user.uid())}, {"SUDO_GID", std::to_string(user.gid())},
        {"SUDO_USER", "someone"}, {"PKEXEC_UID", ""}, {"HOME", "/root"}, {"XDG_DATA_HOME", base.data_home()}};
    ProgramResult run = run_program(installtest::InstallCommand(), "", env);
    ASSERT_EQ(run.exit_status, 0) << Said(run);
    const std::string folder = BackupFolderOf(run);
    ASSERT_EQ(folder.rfind(user.home() + "/.local/share/quorbel/backups/", 0), 0u) << folder;
    // Holds only if nothing else has left a quorbel folder in the shared data home before this
    // install.
    EXPECT_FALSE(fs::exists(base.data_home() + "/quorbel")) << "root's XDG_DATA_HOME was used";

    // Every level is checked, because a parent left to root with mode 0700 would shut the user out
    // of a backup that is the user's own.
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
    ProgramResult restore = RunSkarpel({disk + "@2048", "--restore", folder});
    ASSERT_EQ(restore.exit_status, 0) << Said(restore);
    EXPECT_TRUE(SameBytes(disk, base.pristine));
}

}  // namespace
