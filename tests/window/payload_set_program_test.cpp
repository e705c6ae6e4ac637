// The built quorbel-installer with a payload set (a folder of bootloader.bin,
// rootfs.img and SHA256SUMS) given at run time: the headless install writes
// exactly the set's bytes, --check recognises the set (also once its file
// system has been used), and every set that breaks a rule is refused before
// anything is written, by --cli and by --check-payloads alike.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <functional>

#include <gtest/gtest.h>

#include "tests/support/disk_bytes.h"
#include "tests/support/run_program.h"
#include "tests/support/simulated_ipod.h"
#include "tests/support/temp_dir.h"
#include "tests/support/text_files.h"
#include "tests/window/finished_disk.h"
#include "tests/window/payload_sets.h"

using namespace windowtest;

namespace {

// 240 MiB, or 251,658,240 bytes. The broken-set test digests this same length, so its digest
// covers the whole simulated disk and a write anywhere on it shows.
constexpr uint64_t kIpodBytes = 240ull << 20;
// Joins exit status, standard output and standard error, so that a failed expectation shows all
// that the program said.
std::string Said(const testsupport::ProgramResult& r) {
    return "exit " + std::to_string(r.exit_status) + "\n" + r.out + r.err;
}

// Runs one command line through sh. Callers put paths in single quotes, so a path must not hold a
// single quote itself. Nothing is checked here: the exit status is the caller's to look at.
testsupport::ProgramResult Shell(const std::string& command) {
    return testsupport::run_program({"sh", "-c", command});
}

// Takes the digest from the sha256sum tool, so the installer's own figures are held against an
// independent one. The tool prints 64 hex digits before the file name, and those are the part
// kept.
std::string Sha256Of(const std::string& path) {
    const testsupport::ProgramResult sum = testsupport::run_program({"sha256sum", path});
    return sum.out.substr(0, 64);
}

class PayloadSetProgram : public ::testing::Test {
protected:
    void SetUp() override {
        // Run points TMPDIR, XDG_DATA_HOME and XDG_STATE_HOME at these three folders. A failed
        // mkdir is fatal here, and googletest then skips the test body.
        for (const char* folder : {"tmp", "data", "state"}) ASSERT_EQ(::mkdir(scratch_.file(folder).c_str(), 0700), 0);
    }

    // Makes a good set that a test may then spoil. MakePayloadSet also leaves a "-tree" folder
    // beside it, so each set in one test needs a name of its own.
    std::string MakeSet(const std::string& name) {
        const std::string set = scratch_.file(name);
        MakePayloadSet(set);
        return set;
    }

    // Starts the installer through env, so that the variables are changed for that one process and
    // not for the test program. The display variables are removed because these runs are headless.
    // SUDO_UID and PKEXEC_UID are removed so that a test run started with sudo does not pass its
    // own user on to the installer.
    testsupport::ProgramResult Run(const std::vector<std::string>& arguments, const std::string& drives,
                                   const std::vector<std::string>& more_env = {}) {
        std::vector<std::string> argv = {"env", "-u", "DISPLAY", "-u", "WAYLAND_DISPLAY", "-u", "QT_QPA_PLATFORM",
                                         "-u", "SUDO_UID", "-u", "PKEXEC_UID",
                                         "QUORBEL_DRIVES=" + drives, "TMPDIR=" + scratch_.file("tmp"),
                                         "XDG_DATA_HOME=" + scratch_.file("data"),
                                         "XDG_STATE_HOME=" + scratch_.file("state")};
        // The extra variables must stand before the program's path, since env takes its first word
        // without an equals sign as the command. Coming after the -u options, they can also set
        // again what those removed, as the sudo test does with SUDO_UID.
        argv.insert(argv.end(), more_env.begin(), more_env.end());
        argv.push_back(testsupport::bin_path("quorbel-installer"));
        argv.insert(argv.end(), arguments.begin(), arguments.end());
        return testsupport::run_program(argv);
    }

    std::string MakeIpod(const std::string& name) {
        const std::string image = scratch_.file(name);
        testsupport::build_simulated_video_ipod(image, kIpodBytes);
        return image;
    }

    // Joins all files of the log folder into one text. The order of directory entries is
    // unspecified, so callers may look for a piece of text but not rely on which file comes first.
    std::string TheLog() {
        std::string text;
        const std::filesystem::path folder = std::filesystem::path(scratch_.file("state")) / "quorbel";
        // directory_iterator throws on a folder that is not there. With this check a run that
        // logged nothing gives an empty text, and the caller's expectation fails with a message
        // instead.
        if (std::filesystem::exists(folder))
            for (const auto& entry : std::filesystem::directory_iterator(folder))
                text += testsupport::read_text(entry.path().string());
        return text;
    }

    // Holds everything a test makes: iPod images, sets, and the installer's temporary, data and
    // state folders.
    testsupport::TempDir scratch_;
};

// Uses the installed file system as a booted system does: mounted three
// times, a file written.
void UseLinuxPartition(const std::string& ipod) {
    const std::string partition = ipod + ".linux";
    // dd counts in blocks of 2048 bytes here, so the byte offset is turned into sectors for both
    // skip and seek.
    const std::string offset = std::to_string(kLinuxPartitionOffset / 2048);
    // Works on a copy of the partition in an ordinary file, so nothing has to be mounted. The
    // 16,065 sectors are copied out, tune2fs sets the mount count to 3, debugfs adds a file, and
    // the copy goes back to the same offset. conv=notrunc matters: without it dd would cut the
    // iPod image off behind the partition. The steps are chained with &&, so one that reports
    // failure keeps the copy from being written back.
    const testsupport::ProgramResult used = Shell(
        "dd if='" + ipod + "' of='" + partition + "' bs=2048 skip=" + offset + " count=16065 status=none && "
        "tune2fs -C 3 '" + partition + "' >/dev/null && "
        "debugfs -w -R 'write /etc/hostname /etc/changed' '" + partition + "' >/dev/null 2>&1 && "
        "dd if='" + partition + "' of='" + ipod + "' bs=2048 seek=" + offset + " conv=notrunc status=none");
    // A fatal assertion leaves only this helper. The calling test is marked as failed but runs on.
    ASSERT_EQ(used.exit_status, 0) << Said(used);
}

// The steps build on one another: the exact bytes are compared right after the install, and only
// then is the file system used, because that changes the partition and a byte comparison would no
// longer hold.
TEST_F(PayloadSetProgram, InstallsTheSetAndCheckKnowsItAlsoOnceItsFileSystemIsUsed) {
    const std::string ipod = MakeIpod("ipod.img");
    const DataPartition data = DataPartitionOf(ipod);
    const std::string set = MakeSet("set");
    const std::string loader_sum = Sha256Of(set + "/bootloader.bin");
    const std::string root_sum = Sha256Of(set + "/rootfs.img");

    const testsupport::ProgramResult install = Run({"--cli", "--yes", "--payloads", set}, ipod + "@2048");
    ASSERT_EQ(install.exit_status, 0) << Said(install);
    const std::string named = "quorbel-installer: it gets the payload set " + set + " (bootloader.bin SHA-256 " +
                              loader_sum + ", rootfs.img SHA-256 " + root_sum + ")\n";
    const size_t disk_line = install.out.find("quorbel-installer: the disk to change is ");
    ASSERT_NE(disk_line, std::string::npos) << Said(install);
    // The set's line must directly follow the disk's line. If the disk's line ends with a newline
    // at position 80, the set's line has to begin at 81. find gives the first match, so the same
    // line printed earlier would fail too.
    EXPECT_EQ(install.out.find(named), install.out.find('\n', disk_line) + 1) << Said(install);
    EXPECT_NE(TheLog().find(loader_sum), std::string::npos) << TheLog();
    EXPECT_NE(TheLog().find(root_sum), std::string::npos) << TheLog();
    ExpectSetInstalled(ipod, set);
    ExpectDataPartitionIntact(ipod, data);
    ExpectNoTemporaryFiles(scratch_.file("tmp"));

    const testsupport::ProgramResult with_set = Run({"--check", "--payloads", set}, ipod + "@2048");
    EXPECT_EQ(with_set.exit_status, 0) << Said(with_set);
    EXPECT_NE(with_set.out.find("summary: installed with the payload set " + set + " and intact\n"),
              std::string::npos)
        << Said(with_set);

    // Without the set: other payloads, told by what they are.
    const testsupport::ProgramResult without = Run({"--check"}, ipod + "@2048");
    EXPECT_EQ(without.exit_status, 5) << Said(without);
    // 30,000 is kSetLoaderBytes as the program prints it. The text stops at "UUID " because mke2fs
    // gives each new file system a random one. The second entry is spelled as std::string so that
    // both have one type and the list can be deduced.
    for (const std::string& text : {"30,000 bytes, SHA-256 " + loader_sum, std::string("ext2, label \"settest\", UUID ")})
        EXPECT_NE(without.out.find(text), std::string::npos) << text << "\n" << Said(without);

    UseLinuxPartition(ipod);
    const testsupport::ProgramResult in_use = Run({"--check", "--payloads", set}, ipod + "@2048");
    // The partition now differs from rootfs.img in its bytes, yet the check must still end with 0.
    // The 3 in the expected text is the mount count set by tune2fs.
    EXPECT_EQ(in_use.exit_status, 0) << Said(in_use);
    EXPECT_NE(in_use.out.find("in use since it was installed (mounted 3 times)"), std::string::npos) << Said(in_use);
}

// The installer's own root file system, once used, is still this program's.
TEST_F(PayloadSetProgram, TheCarriedFileSystemInUseIsStillInstalled) {
    const std::string ipod = MakeIpod("ipod.img");
    const testsupport::ProgramResult install = Run({"--cli", "--yes"}, ipod + "@2048");
    ASSERT_EQ(install.exit_status, 0) << Said(install);
    // Neither the mount count nor the added file touches the UUID or the creation time, the two
    // marks by which the expected line says the file system is known.
    UseLinuxPartition(ipod);
    const testsupport::ProgramResult check = Run({"--check"}, ipod + "@2048");
    EXPECT_EQ(check.exit_status, 0) << Said(check);
    EXPECT_NE(check.out.find("Linux partition: this program's root file system (same UUID and creation time), in use "
                             "since it was installed (mounted 3 times)\n"),
              std::string::npos)
        << Said(check);
}

// Each broken rule: refused with nothing written, the file and the rule named.
TEST_F(PayloadSetProgram, ABrokenSetIsRefusedWithNothingWritten) {
    const std::string ipod = MakeIpod("ipod.img");
    // One iPod serves all cases, and its digest is taken once. That works because no case may
    // change it; a case that did write would make the later ones fail as well.
    const std::string before = testsupport::digest_of_range(ipod, 0, kIpodBytes);
    // Writes SHA256SUMS anew after a file was spoiled. Without it the digest mismatch could be the
    // reason for the refusal, and the rule the case is about would go untested.
    const auto resum = [](const std::string& set) { WriteSums(set); };
    // spoil breaks one rule in a fresh good set, and said is the piece of the error output that
    // must name the file and the rule.
    struct Case {
        const char* what;
        std::function<void(const std::string&)> spoil;
        const char* said;
        bool needs_the_ipod = false;  // only an install finds it: --check-payloads accepts the set
    } cases[] = {
        {"no image", [](const std::string& s) { std::filesystem::remove(s + "/rootfs.img"); },
         "rootfs.img is missing"},
        {"no line for the image",
         [](const std::string& s) { Shell("cd '" + s + "' && sha256sum bootloader.bin > SHA256SUMS"); },
         "SHA256SUMS has no line for rootfs.img"},
        {"a wrong digest",
         [](const std::string& s) { testsupport::write_file_bytes(s + "/rootfs.img", 4096, {0x42}); },
         "rootfs.img does not match its SHA-256 in SHA256SUMS"},
        {"a link",
         [&](const std::string& s) {
             // The link leads to the very same bytes, so the digest still matches and only its
             // being a link can be the reason. The target is relative and resolves inside the
             // set's folder.
             std::filesystem::rename(s + "/bootloader.bin", s + "/real.bin");
             std::filesystem::create_symlink("real.bin", s + "/bootloader.bin");
         },
         "bootloader.bin is a symbolic link"},
        {"a FIFO",
         [](const std::string& s) {
             // mkfifo fails on a name that exists, so the file goes first. The sums are not made
             // anew: sha256sum would wait on a FIFO that nobody writes to.
             std::filesystem::remove(s + "/bootloader.bin");
             ::mkfifo((s + "/bootloader.bin").c_str(), 0600);
         },
         "bootloader.bin is not a regular file"},
        {"an empty loader",
         [&](const std::string& s) {
             testsupport::write_whole_file(s + "/bootloader.bin", {});
             resum(s);
         },
         "bootloader.bin is empty"},
        {"a stand-in loader",
         [&](const std::string& s) {
             testsupport::write_text(s + "/bootloader.bin",
                                     "QUORBEL STAND-IN FOR THE ARM BOOT LOADER - NOT ARM CODE - NEVER RUN THIS\n");
             resum(s);
         },
         "bootloader.bin is the build's stand-in"},
        {"a loader beyond any firmware partition",
         [&](const std::string& s) {
             // 8,388,609 bytes, one more than the limit named in the message.
             testsupport::write_whole_file(s + "/bootloader.bin", LoaderPattern(8 * 1024 * 1024 + 1));
             resum(s);
         },
         "bootloader.bin is longer than 8,388,608 bytes"},
        {"a loader too large for this iPod's firmware partition",
         [&](const std::string& s) {
             // 8,384,512 bytes, 4096 below the general limit. The set by itself is therefore
             // accepted, and only an install, which meets the iPod's firmware partition, can
             // refuse it.
             testsupport::write_whole_file(s + "/bootloader.bin", LoaderPattern(8 * 1024 * 1024 - 4096));
             resum(s);
         },
         "too large for the boot loader to be added to it", true},
        {"an image of odd length",
         [&](const std::string& s) {
             // 3000 blocks of 2048 bytes are 6,144,000, and 1000 more make 6,145,000, which leaves
             // a remainder of 1000. The file system inside stays whole, so only the length is
             // wrong.
             std::filesystem::resize_file(s + "/rootfs.img", kSetImageBlocks * 2048 + 1000);
             resum(s);
         },
         "rootfs.img is 6,145,000 bytes long, not a whole number of 2048-byte sectors"},
        {"an image too large",
         [&](const std::string& s) {
             // One whole sector beyond the partition, so that the rule about odd lengths is not
             // what refuses it.
             std::filesystem::resize_file(s + "/rootfs.img", kLinuxPartitionSize + 2048);
             resum(s);
         },
         "rootfs.img is longer than the Linux partition"},
        {"an image that is no ext2",
         [&](const std::string& s) {
             // 1 MiB of zeros is 512 whole sectors and fits the partition, so the length rules
             // pass and the missing ext2 superblock is what counts.
             testsupport::write_whole_file(s + "/rootfs.img", std::vector<uint8_t>(1 << 20, 0));
             resum(s);
         },
         "rootfs.img is not an ext2, ext3 or ext4 file system"},
        {"a file system longer than its image",
         [&](const std::string& s) {
             // Cuts off the last block: 2999 times 2048 is 6,141,952 bytes, while the superblock
             // at the front still tells of 3000 blocks.
             std::filesystem::resize_file(s + "/rootfs.img", (kSetImageBlocks - 1) * 2048);
             resum(s);
         },
         "rootfs.img holds a file system of 3,000 blocks of 2,048 bytes, longer than its 6,141,952 bytes"},
    };
    int number = 0;
    for (const Case& c : cases) {
        // Each case gets its own folder, set1, set2 and so on, so that nothing spoiled in one
        // reaches the next.
        const std::string set = MakeSet("set" + std::to_string(++number));
        c.spoil(set);
        const testsupport::ProgramResult install = Run({"--cli", "--yes", "--payloads", set}, ipod + "@2048");
        EXPECT_EQ(install.exit_status, 3) << c.what << ": " << Said(install);
        EXPECT_NE(install.err.find(c.said), std::string::npos) << c.what << ": " << Said(install);
        EXPECT_NE(install.err.find("Failed In Installation\n"), std::string::npos) << c.what << ": " << Said(install);
        EXPECT_EQ(testsupport::digest_of_range(ipod, 0, kIpodBytes), before) << c.what;
        ExpectNoTemporaryFiles(scratch_.file("tmp"));

        // This run is given no drives, so a refusal can only come from the set itself. The one
        // case that needs the iPod must therefore end with 0 here.
        const testsupport::ProgramResult check = Run({"--check-payloads", set}, "");
        EXPECT_EQ(check.exit_status, c.needs_the_ipod ? 0 : 3) << c.what << ": " << Said(check);
        if (!c.needs_the_ipod) {
            EXPECT_NE(check.err.find(c.said), std::string::npos) << c.what << ": " << Said(check);
        }
        ExpectNoTemporaryFiles(scratch_.file("tmp"));
    }
}

// Run for another user as sudo runs it: a file that user may not read is
// refused, never read with root's rights.
TEST_F(PayloadSetProgram, UnderSudoTheSetIsReadWithTheUsersRights) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root: it acts for another user";
    const std::string set = MakeSet("set");
    // The user nobody must be able to pass through both folders and read the other two files.
    // Otherwise one of those would be refused first, and the message would not be about
    // rootfs.img.
    ASSERT_EQ(::chmod(scratch_.path().c_str(), 0755), 0);
    ASSERT_EQ(::chmod(set.c_str(), 0755), 0);
    for (const char* name : {"SHA256SUMS", "bootloader.bin"}) ASSERT_EQ(::chmod((set + "/" + name).c_str(), 0644), 0);
    ASSERT_EQ(::chmod((set + "/rootfs.img").c_str(), 0600), 0);  // root's alone
    // These variables come after the -u options in Run, so SUDO_UID is set again for this run.
    const testsupport::ProgramResult check =
        Run({"--check-payloads", set}, "", {"SUDO_UID=65534", "SUDO_GID=65534", "SUDO_USER=nobody"});
    EXPECT_EQ(check.exit_status, 3) << Said(check);
    EXPECT_NE(check.err.find("rootfs.img cannot be read by nobody: Permission denied"), std::string::npos)
        << Said(check);
    // The same set as root's own run: readable.
    EXPECT_EQ(Run({"--check-payloads", set}, "").exit_status, 0);
}

}  // namespace
