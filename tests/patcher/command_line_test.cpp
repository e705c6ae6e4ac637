// skarpel run as a program: every command-line form, the interactive
// questions, the exit statuses, and whole transcripts of both streams.
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/disk_bytes.h"
#include "tests/support/ipod_image.h"
#include "tests/support/loop_device.h"
#include "tests/support/run_program.h"
#include "tests/support/temp_dir.h"

namespace {

using testsupport::IpodImageSpec;
using testsupport::ProgramResult;

const std::string kUsage =
    "Usage: skarpel --scan\n"
    "    or skarpel [DISKNO] [action]\n"
    "    or skarpel -h | --help | --version\n"
    "\n"
    "Where [action] is one of the following options:\n"
    "        --install\n"
    "  -l,   --list\n"
    "  -r,   --read-partition     bootpartition.bin\n"
    "  -w,   --write-partition    bootpartition.bin\n"
    "  -rf,  --read-firmware      filename.ipod\n"
    "  -wf,  --write-firmware     filename.ipod\n"
    "  -wfb, --write-firmware-bin filename.bin\n"
    "  -a,   --add-bootloader     filename.ipod\n"
    "  -ab,  --add-bootloader-bin filename.bin\n"
    "  -d,   --delete-bootloader\n"
    "        --restore            backupfolder\n"
    "        --finish-move\n"
    "\n"
    "--restore puts back the system area (everything in front of the data\n"
    "partition) from a backup folder the installer made before its first write.\n"
    "-v, --verbose may be added to any action: it prints more detail.\n"
    "\n"
    "DISKNO is a drive number (e.g. 2): an entry of the drive table, which is the\n"
    "':'-separated list in QUORBEL_DRIVES when that is set, else the computer's\n"
    "disks that could be an ipod (on USB, removable or made by Apple, and none\n"
    "that holds the running system) in name order, the first being disk 0.\n"
    "A path works too: /dev/sdc, or ./ipod.img@2048 for a disk image with\n"
    "2048-byte sectors.  skarpel will refuse to access a disk unless it can\n"
    "identify it as being an ipod.\n"
    "\n"
    "Exit status: 0 done (also --scan, a scan without exactly one ipod and a\n"
    "declined install), 1 usage or the disk cannot be opened, 2 not an ipod or\n"
    "the input of -w cannot be opened, 3 no partition 0, 4 the output of -r\n"
    "cannot be created, 5 the disk cannot be opened for writing, 6 the action\n"
    "failed or was refused, 255 unknown firmware version.\n"
    "\n";

const std::string kReadingDrive0 =
    "[INFO] Reading partition table from \\\\.\\PhysicalDrive0\n"
    "[INFO] Sector size is 2048 bytes\n";

const std::string kPartitionListing =
    "[INFO] Part    Start Sector    End Sector   Size (MB)   Type\n"
    "[INFO]    0              63          2110         4.0   Empty (0x00)\n"
    "[INFO]    1            2111          4158         4.0   W95 FAT32 (0x0b)\n";

const std::string kModelLine = "[INFO] Ipod model: Video (aka 5th Generation) (\"winpod\")\n";

const std::string kImageListing =
    "\nListing firmware partition contents:\n\n"
    "Image 1:\n    Main firmware - 2097443 bytes\n"
    "Image 2:\n    RSRC - 262229 bytes\n"
    "Image 3:\n    AUPD - 65553 bytes\n"
    "Image 4:\n    HIBE - 32768 bytes\n"
    "\n";

const std::string kNoIpods =
    "[ERR]  No ipods found, aborting\n"
    "[ERR]  Please connect your ipod and ensure it is in disk mode\n"
    "[ERR]  Please refer to the Velkor manual if you continue to have problems.\n";

const std::string kQuestion = "Do you wish to install the velkor bootloader? (y/n) :";
const std::string kPressEnter = "Press ENTER to exit skarpel :";

constexpr uint64_t kPartitionBytes = 2048ull * 2048;

// The video iPod's firmware partition, cut to 2048 sectors so that whole
// partition copies stay small, followed by a small data partition.
IpodImageSpec compact_video() {
    IpodImageSpec spec = testsupport::video_ipod_spec(0);
    spec.partitions = {{63, 2048, 0x00, "Apple_MDFW"}, {2111, 2048, 0x0B, "Apple_HFS"}};
    spec.total_bytes = 4159ull * 2048;
    return spec;
}

// The standard error of a run with its first line, the banner, checked and removed.
std::string after_banner(const std::string& err) {
    size_t end = err.find('\n');
    std::string banner = err.substr(0, end);
    EXPECT_TRUE(banner.starts_with("skarpel ") && banner.ends_with(" (Quorbel) - boot-loader patcher for the iPod"))
        << banner;
    return end == std::string::npos ? "" : err.substr(end + 1);
}

class CommandLine : public testing::Test {
protected:
    // Builds an image in the test's folder; returns its drive-table entry.
    std::string add_image(const std::string& name, const IpodImageSpec& spec) {
        std::string path = dir.file(name);
        layouts[name] = testsupport::build_ipod_image(path, spec);
        return path + "@" + std::to_string(spec.sector_size);
    }
    // Drive 0 is a compact video iPod.
    void use_one_ipod() {
        drives = add_image("ipod.img", compact_video());
        image = dir.file("ipod.img");
        layout = layouts["ipod.img"];
    }
    ProgramResult skarpel(std::vector<std::string> args, const std::string& input = "",
                          std::vector<std::pair<std::string, std::string>> env = {}) {
        args.insert(args.begin(), testsupport::bin_path("skarpel"));
        env.emplace_back("QUORBEL_DRIVES", drives);
        return testsupport::run_program(args, input, env);
    }
    std::string image_digest() { return testsupport::digest_of_range(image, 0, testsupport::file_size(image)); }
    uint32_t entry0_field(int offset) {
        return testsupport::get_le32(testsupport::read_file_bytes(image, layout.dir_position + offset, 4), 0);
    }

    testsupport::TempDir dir;
    std::string drives;
    std::string image;
    testsupport::IpodImageLayout layout{};
    std::map<std::string, testsupport::IpodImageLayout> layouts;
};

TEST_F(CommandLine, UsageIsShownBeforeTheDeviceIsOpened) {
    use_one_ipod();
    std::vector<std::vector<std::string>> cases = {
        {"-h"},          {"--help"},         {"--help", "0"},     {"-h", "--scan"},
        {"0", "-a"},     {"0", "-x"},        {"0", "--scan"},     {"0", "-h"},
        {"0", "1"},      {"0", "-l", "-ab"}, {"0", "-v", "-l", "--List"},
    };
    for (const auto& args : cases) {
        ProgramResult r = skarpel(args);
        std::string shown = testing::PrintToString(args);
        EXPECT_EQ(r.exit_status, 1) << shown;
        EXPECT_EQ(after_banner(r.err), kUsage) << shown;
        EXPECT_EQ(r.out, "") << shown;
    }
}

TEST_F(CommandLine, ScanReportsWhatItFinds) {
    ProgramResult none = skarpel({"--scan", "-x"});
    EXPECT_EQ(none.exit_status, 0);
    EXPECT_EQ(none.out, "[INFO] Scanning disk devices...\n");
    EXPECT_EQ(after_banner(none.err), "[ERR]  No ipods found.\n");

    IpodImageSpec macpod = compact_video();
    macpod.map = testsupport::PartitionMap::apple;
    drives = dir.file("absent.img") + ":" + add_image("ipod.img", compact_video()) + ":" + add_image("mac.img", macpod);
    ProgramResult two = skarpel({"--scan"});
    EXPECT_EQ(two.exit_status, 0);
    EXPECT_EQ(two.out,
              "[INFO] Scanning disk devices...\n"
              "[INFO] Ipod found - Video (aka 5th Generation) (\"winpod\") - disk device 1\n"
              "[INFO] Ipod found - Video (aka 5th Generation) (\"macpod\") - disk device 2\n");
    EXPECT_EQ(after_banner(two.err), "");
}

TEST_F(CommandLine, AutomaticChoiceNeedsExactlyOneIpod) {
    std::string one = add_image("one.img", compact_video());
    std::string other = add_image("other.img", compact_video());
    struct Case {
        std::string drives;
        std::vector<std::string> args;
        std::string out, err;
    } cases[] = {
        {"", {}, "[INFO] Scanning disk devices...\n\n" + kPressEnter, kNoIpods},
        {"", {"-l"}, "[INFO] Scanning disk devices...\n", kNoIpods},
        {"", {"-x"}, "[INFO] Scanning disk devices...\n", kNoIpods},
        {one + ":" + other,
         {},
         "[INFO] Scanning disk devices...\n"
         "[INFO] Ipod found - Video (aka 5th Generation) (\"winpod\") - disk device 0\n"
         "[INFO] Ipod found - Video (aka 5th Generation) (\"winpod\") - disk device 1\n\n" +
             kPressEnter,
         "[ERR]  2 ipods found, aborting\n[ERR]  Please connect only one ipod and re-run skarpel.\n"},
        {"::" + one,
         {"-l"},
         "[INFO] Scanning disk devices...\n"
         "[INFO] Ipod found - Video (aka 5th Generation) (\"winpod\") - disk device 2\n" +
             kPartitionListing + kModelLine + kImageListing,
         "[INFO] Reading partition table from \\\\.\\PhysicalDrive2\n[INFO] Sector size is 2048 bytes\n"},
    };
    for (const Case& c : cases) {
        drives = c.drives;
        ProgramResult r = skarpel(c.args);
        EXPECT_EQ(r.exit_status, 0) << c.drives;
        EXPECT_EQ(r.out, c.out) << c.drives;
        EXPECT_EQ(after_banner(r.err), c.err) << c.drives;
    }
}

TEST_F(CommandLine, ListTranscript) {
    use_one_ipod();
    ProgramResult r = skarpel({"0", "-l"});
    EXPECT_EQ(r.exit_status, 0);
    EXPECT_EQ(r.out, kPartitionListing + kModelLine + kImageListing);
    EXPECT_EQ(after_banner(r.err), kReadingDrive0);
}

TEST_F(CommandLine, MacpodGetsTheFat32Warning) {
    IpodImageSpec spec = compact_video();
    spec.map = testsupport::PartitionMap::apple;
    drives = add_image("mac.img", spec);
    ProgramResult r = skarpel({"0", "--list"});
    const std::string rule = "[INFO] " + std::string(72, '*') + "\n";
    // The guide is named where an install puts it (the build's folder has no
    // share/doc beside bin/; user_texts_test runs a program that has).
    const std::string see = "[INFO] *** See ";
    const size_t guide_at = r.out.find(see) + see.size();
    const std::string guide = r.out.substr(guide_at, r.out.find('\n', guide_at) - guide_at);
    EXPECT_TRUE(guide.starts_with("/") && guide.ends_with("/share/doc/quorbel/fat32-conversion.md")) << guide;
    EXPECT_EQ(r.exit_status, 0);
    EXPECT_EQ(r.out,
              "[INFO] Part    Start Sector    End Sector   Size (MB)   Type\n"
              "[INFO]    0              63          2110         4.0   Empty (0x00)\n"
              "[INFO]    1            2111          4158         4.0   HFS/HFS+ (0xffffffff)\n"
              "[INFO] Ipod model: Video (aka 5th Generation) (\"macpod\")\n" +
                  rule +
                  "[INFO] *** WARNING FOR VELKOR USERS\n"
                  "[INFO] *** You must convert this ipod to FAT32 format (aka a \"winpod\")\n"
                  "[INFO] *** if you want to run Velkor.  Velkor WILL NOT work on this ipod.\n" +
                  see + guide + "\n" +
                  rule + kImageListing);
}

TEST_F(CommandLine, InteractiveInstallAsksFirst) {
    struct Case {
        std::string answer;
        bool installs;
    } cases[] = {{"n\n", false}, {"Y\n", false}, {"\n", false}, {"", false},
                 {"no\n", false}, {"y\n", true},  {"yes\n", true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.answer));
        use_one_ipod();
        std::string before = image_digest();
        ProgramResult r = skarpel({"0"}, c.answer);
        EXPECT_EQ(r.exit_status, 0);
        EXPECT_EQ(r.out, kPartitionListing + kModelLine + kQuestion + kPressEnter);
        std::string err = after_banner(r.err);
        if (c.installs) {
            EXPECT_TRUE(err.starts_with(kReadingDrive0 + "[INFO] Using internal bootloader - ")) << err;
            EXPECT_TRUE(err.ends_with("[INFO] Bootloader installed successfully.\n")) << err;
            EXPECT_EQ(entry0_field(0x18), testsupport::align_up(0x200123, 2048));
        } else {
            EXPECT_EQ(err, kReadingDrive0);
            EXPECT_EQ(image_digest(), before);
        }
    }
}

TEST_F(CommandLine, ActionsOnALoopDeviceWith2048ByteSectors) {
    use_one_ipod();
    QUORBEL_REQUIRE_LOOP(loop, image, 2048);
    drives = loop->path();
    ProgramResult list = skarpel({"0", "-l"});
    EXPECT_EQ(list.exit_status, 0);
    EXPECT_EQ(list.out, kPartitionListing + kModelLine + kImageListing);
    EXPECT_EQ(after_banner(list.err), kReadingDrive0);

    ProgramResult install = skarpel({"0", "--install"});
    EXPECT_EQ(install.exit_status, 0);
    EXPECT_TRUE(install.err.ends_with("[INFO] Bootloader installed successfully.\n")) << install.err;
    ASSERT_TRUE(loop->detach());
    // The stand-in loader sits behind the firmware, at the first sector boundary.
    uint32_t firmware = testsupport::align_up(0x200123, 2048);
    EXPECT_EQ(entry0_field(0x18), firmware);
    auto loader = testsupport::read_file_bytes(image, layout.fw_offset + 0x4000 + firmware, 16);
    EXPECT_EQ(std::string(loader.begin(), loader.end()), "QUORBEL STAND-IN");
}

TEST_F(CommandLine, ExitStatuses) {
    IpodImageSpec unmarked = compact_video();
    unmarked.short_mark = false;
    IpodImageSpec no_partition0 = compact_video();
    no_partition0.partitions[0] = {0, 0, 0, ""};
    no_partition0.firmware_header = false;
    no_partition0.images.clear();
    IpodImageSpec no_images = compact_video();
    no_images.images.clear();
    IpodImageSpec unknown_model = compact_video();
    unknown_model.images[0].vers = 0x1B000;
    const std::string listing1 =
        "[INFO] Part    Start Sector    End Sector   Size (MB)   Type\n"
        "[INFO]    1            2111          4158         4.0   W95 FAT32 (0x0b)\n";
    const std::string missing = dir.file("missing");
    struct Case {
        std::string name;
        IpodImageSpec spec;
        std::vector<std::string> args;
        std::vector<std::pair<std::string, std::string>> env;
        int status;
        std::string out, err;
    } cases[] = {
        {"letters for the number", compact_video(), {"abc", "-l"}, {}, 1,
         " Error opening disk: No such file or directory\n", "[ERR]  Could not open \\\\.\\PhysicalDriveabc\n"},
        {"a path that does not exist", compact_video(), {missing + "@2048", "-l"}, {}, 1,
         " Error opening disk: No such file or directory\n",
         "[ERR]  Could not open " + missing + "@2048 (" + missing + ")\n"},
        {"not an iPod", unmarked, {"0", "-l"}, {}, 2, "", kReadingDrive0 + "[ERR]  Drive is not an iPod, aborting\n"},
        {"no partition 0", no_partition0, {"0", "-l"}, {}, 3, listing1 + listing1,
         kReadingDrive0 + "[ERR]  No partition 0 on disk:\n"},
        {"empty directory", no_images, {"0", "-l"}, {}, 1, kPartitionListing,
         kReadingDrive0 + "[ERR]  Failed to read firmware directory - nimages=0\n"},
        {"unknown model", unknown_model, {"0", "-l"}, {}, 255, kPartitionListing,
         kReadingDrive0 + "[ERR] Unknown version number in firmware (0001b000)\n"},
        {"output file cannot be created", compact_video(), {"0", "-r", missing + "/part.bin"}, {}, 4,
         kPartitionListing + kModelLine, kReadingDrive0 + missing + "/part.bin: No such file or directory\n"},
        {"input file cannot be opened", compact_video(), {"0", "-w", missing}, {}, 2, kPartitionListing + kModelLine,
         kReadingDrive0 + missing + ": No such file or directory\n"},
        {"reopen for writing fails", compact_video(), {"0", "-d"}, {{"QUORBEL_FAULT_PLAN", "open:2"}}, 5,
         kPartitionListing + kModelLine + " Error opening disk: Input/output error\n",
         kReadingDrive0 + "[ERR]  Could not open \\\\.\\PhysicalDrive0 (" + dir.file("disk.img") + ")\n"},
        // A failed or refused action has a status of its own.
        {"action fails", compact_video(), {"0", "-a", missing}, {}, 6, kPartitionListing + kModelLine,
         kReadingDrive0 + "[ERR]  Couldn't open input file " + missing + "\n[ERR]  --add-bootloader failed.\n"},
        {"nothing to delete", compact_video(), {"0", "-d"}, {}, 6, kPartitionListing + kModelLine,
         kReadingDrive0 + "[ERR]  No bootloader detected.\n"},
        {"device read fails", compact_video(), {"0", "-rf", dir.file("fw.ipod")}, {{"QUORBEL_FAULT_PLAN", "read:4"}},
         6, kPartitionListing + kModelLine + " Error reading from disk: Input/output error\n",
         kReadingDrive0 + "[INFO] Reading firmware (2097443 bytes)\n"
                          "[INFO] Padding read from 0x00200123 to 0x00200800 bytes\n"
                          "[ERR]  --read-firmware failed.\n"},
    };
    for (const Case& c : cases) {
        drives = add_image("disk.img", c.spec);
        ProgramResult r = skarpel(c.args, "", c.env);
        EXPECT_EQ(r.exit_status, c.status) << c.name;
        EXPECT_EQ(r.out, c.out) << c.name;
        EXPECT_EQ(after_banner(r.err), c.err) << c.name;
    }
}

TEST_F(CommandLine, ADiskHeldByAnotherProgramIsRefused) {
    use_one_ipod();
    int fd = ::open(image.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(flock(fd, LOCK_EX | LOCK_NB), 0);
    ProgramResult r = skarpel({"0", "-l"});
    ::close(fd);
    EXPECT_EQ(r.exit_status, 1);
    EXPECT_EQ(r.out, " Error locking disk: Device or resource busy\n");
    // The holder, this test program, is named, with what to do.
    std::string holder;
    std::getline(std::ifstream("/proc/self/comm"), holder);
    EXPECT_EQ(after_banner(r.err), "[ERR]  Another program (" + holder + ", process " + std::to_string(getpid()) +
                                       ") is using this disk: close it and try again.\n");
}

TEST_F(CommandLine, DeleteNeedsABootLoaderAndTheLaterOptionWins) {
    use_one_ipod();
    std::string before = image_digest();
    ProgramResult none = skarpel({"0", "-d"});
    EXPECT_EQ(none.exit_status, 6);
    EXPECT_EQ(after_banner(none.err), kReadingDrive0 + "[ERR]  No bootloader detected.\n");
    EXPECT_EQ(image_digest(), before);

    ASSERT_EQ(skarpel({"0", "--install"}).exit_status, 0);
    ASSERT_NE(entry0_field(0x18), 0u);
    ProgramResult removed = skarpel({"0", "-l", "-d"});
    EXPECT_EQ(removed.exit_status, 0);
    EXPECT_EQ(removed.out, kPartitionListing + kModelLine);
    EXPECT_TRUE(removed.err.ends_with("[INFO] Bootloader removed.\n")) << removed.err;
    EXPECT_EQ(entry0_field(0x18), 0u);
}

TEST_F(CommandLine, InstallerCallAddsABinLoader) {
    use_one_ipod();
    std::string loader = dir.file("loader.bin");
    testsupport::write_whole_file(loader, testsupport::image_pattern(5000, 77));
    ProgramResult r = skarpel({"0", "-ab", loader});
    EXPECT_EQ(r.exit_status, 0);
    EXPECT_TRUE(r.err.ends_with("[INFO] Bootloader " + loader + " written to device.\n")) << r.err;
    uint32_t firmware = testsupport::align_up(0x200123, 2048);
    EXPECT_EQ(entry0_field(0x10), firmware + 5000);
    EXPECT_EQ(testsupport::read_file_bytes(image, layout.fw_offset + 0x4000 + firmware, 5000),
              testsupport::image_pattern(5000, 77));
}

TEST_F(CommandLine, WritePartitionTakesFilesUpToThePartitionsSize) {
    struct Case {
        uint64_t size;
        bool written;
        std::string err;
    } cases[] = {
        {kPartitionBytes, true,
         "[INFO] Input file is 4194304 bytes\n[INFO] Writing input file to device\n"
         "[INFO] Wrote 4194304 bytes plus 0 bytes padding.\n[INFO] FILE restored to partition\n"},
        {kPartitionBytes + 1, false, "[ERR]  File is too large for firmware partition, aborting.\n"},
        {(4ull << 30) + 1, false, "[ERR]  File is too large for firmware partition, aborting.\n"},
        {0, false, "[ERR]  Input file FILE is empty: nothing to write\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.size);
        use_one_ipod();
        std::string input = dir.file("part.bin");
        testsupport::write_whole_file(input, {});
        if (c.size) {
            testsupport::write_file_bytes(input, 0, testsupport::image_pattern(4096, 5));
            ASSERT_EQ(truncate(input.c_str(), static_cast<off_t>(c.size)), 0);
        }
        std::string before = image_digest();
        ProgramResult r = skarpel({"0", "-w", input});
        EXPECT_EQ(r.exit_status, c.written ? 0 : 6);
        std::string err = c.err;
        if (size_t at = err.find("FILE"); at != std::string::npos) err.replace(at, 4, input);
        EXPECT_EQ(after_banner(r.err), kReadingDrive0 + err);
        if (c.written) {
            EXPECT_EQ(testsupport::digest_of_range(image, layout.fw_start, kPartitionBytes),
                      testsupport::digest_of_range(input, 0, kPartitionBytes));
        } else {
            EXPECT_EQ(image_digest(), before);
        }
    }
}

}  // namespace
