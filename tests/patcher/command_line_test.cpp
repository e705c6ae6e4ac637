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
#include "tests/support/expected_output.h"
#include "tests/support/ipod_image.h"
#include "tests/support/loop_device.h"
#include "tests/support/run_program.h"
#include "tests/support/temp_dir.h"

namespace {

using testsupport::IpodImageSpec;
using testsupport::ProgramResult;

// Equals 2048 sectors of 2048 bytes, 4194304 bytes in all. It must stay in step with the first
// partition in compact_video, because the write test uses it both as the size limit and as the
// length to compare.
constexpr uint64_t kPartitionBytes = 2048ull * 2048;

// The video iPod's firmware partition, cut to 2048 sectors so that whole
// partition copies stay small, followed by a small data partition.
IpodImageSpec compact_video() {
    IpodImageSpec spec = testsupport::video_ipod_spec(0);
    // Each partition gives its first sector, then its sector count. The first runs from 63 up to
    // 2111, where the second begins, and the second ends at 2111 + 2048 = 4159, the sector count
    // used for total_bytes. Change one of these numbers and the others have to follow.
    spec.partitions = {{63, 2048, 0x00, "Apple_MDFW"}, {2111, 2048, 0x0B, "Apple_HFS"}};
    spec.total_bytes = 4159ull * 2048;
    return spec;
}

// Runs the built program as a child process against image files in a temporary folder. A test
// first sets `drives`, through use_one_ipod or directly, then calls skarpel(), and then checks the
// status, the transcript and the bytes left in the image.
class CommandLine : public testing::Test {
protected:
    // Builds an image in the test's folder; returns its drive-table entry.
    std::string add_image(const std::string& name, const IpodImageSpec& spec) {
        std::string path = dir.file(name);
        // The layout is kept under the file name, so building the same name again replaces the old
        // entry. Tests that loop rely on this to start each case from a new image.
        layouts[name] = testsupport::build_ipod_image(path, spec);
        return path + "@" + std::to_string(spec.sector_size);
    }
    // Drive 0 is a compact video iPod.
    void use_one_ipod() {
        // The image has to be built before the lookup two lines down: operator[] on a name not yet
        // in the map would quietly insert an empty layout, and the later offset checks would read
        // the wrong bytes.
        drives = add_image("ipod.img", compact_video());
        image = dir.file("ipod.img");
        layout = layouts["ipod.img"];
    }
    // `drives` is read at the moment of the call, so a test must set it beforehand. The arguments
    // and environment are taken by value because the program's path and the drive table are added
    // to them here.
    ProgramResult skarpel(std::vector<std::string> args, const std::string& input = "",
                          std::vector<std::pair<std::string, std::string>> env = {}) {
        args.insert(args.begin(), testsupport::bin_path("skarpel"));
        env.emplace_back("QUORBEL_DRIVES", drives);
        return testsupport::run_program(args, input, env);
    }
    // Both streams of the run against the case's files in tests/expected/skarpel/.
    void expect_transcript(const std::string& name, const ProgramResult& r,
                           std::vector<testsupport::Volatile> volatiles = {}) {
        // The temporary folder's path is not fixed, so it is replaced by a fixed mark before the
        // comparison. A caller lists only the other texts that vary from run to run.
        volatiles.emplace_back(dir.path(), "<DIR>");
        testsupport::expect_output("skarpel/" + name, r.out, r.err, volatiles);
    }
    // Covers the whole file, so equal digests before and after a run show that the program changed
    // nothing anywhere on the disk, not just in the firmware partition.
    std::string image_digest() { return testsupport::digest_of_range(image, 0, testsupport::file_size(image)); }
    // Reads the image file itself rather than trusting what the program prints. The offset counts
    // from the first directory entry, whose position comes from `layout`, so use_one_ipod must
    // have run.
    uint32_t entry0_field(int offset) {
        return testsupport::get_le32(testsupport::read_file_bytes(image, layout.dir_position + offset, 4), 0);
    }

    testsupport::TempDir dir;
    // The drive table handed to the program: entries separated by colons, where an entry's place
    // is its drive number. An empty entry still takes up a number, and an empty string means there
    // are no drives.
    std::string drives;
    std::string image;
    // Filled by use_one_ipod only. Tests that call add_image themselves leave it zeroed and must
    // not use entry0_field.
    testsupport::IpodImageLayout layout{};
    std::map<std::string, testsupport::IpodImageLayout> layouts;
};

TEST_F(CommandLine, UsageIsShownBeforeTheDeviceIsOpened) {
    use_one_ipod();
    // All cases share one transcript, so an action named before the faulty argument, such as the
    // -l in "-l -ab", must leave no output of its own. The list covers help in several places, an
    // option without its value, an unknown option, a second drive and a long option in the wrong
    // letter case.
    std::vector<std::vector<std::string>> cases = {
        {"-h"},          {"--help"},         {"--help", "0"},     {"-h", "--scan"},
        {"0", "-a"},     {"0", "-x"},        {"0", "--scan"},     {"0", "-h"},
        {"0", "1"},      {"0", "-l", "-ab"}, {"0", "-v", "-l", "--List"},
    };
    for (const auto& args : cases) {
        ProgramResult r = skarpel(args);
        std::string shown = testing::PrintToString(args);
        EXPECT_EQ(r.exit_status, 1) << shown;
        SCOPED_TRACE(shown);
        expect_transcript("usage", r);
    }
}

TEST_F(CommandLine, ScanReportsWhatItFinds) {
    // With --scan first, the -x behind it is not rejected, whereas "0 -x" above ends in the usage
    // text with status 1.
    ProgramResult none = skarpel({"--scan", "-x"});
    EXPECT_EQ(none.exit_status, 0);
    expect_transcript("scan-none", none);

    IpodImageSpec macpod = compact_video();
    macpod.map = testsupport::PartitionMap::apple;
    // The first entry names a file that is never created, so the two iPods are drives 1 and 2, and
    // the scan has to carry on past a drive it cannot open.
    drives = dir.file("absent.img") + ":" + add_image("ipod.img", compact_video()) + ":" + add_image("mac.img", macpod);
    ProgramResult two = skarpel({"--scan"});
    EXPECT_EQ(two.exit_status, 0);
    expect_transcript("scan-two", two);
}

TEST_F(CommandLine, AutomaticChoiceNeedsExactlyOneIpod) {
    std::string one = add_image("one.img", compact_video());
    std::string other = add_image("other.img", compact_video());
    // In the last case two empty entries precede the image, so the only iPod is drive 2 and must
    // be found there. With no iPod, even the unknown option -x ends with status 0 and not with the
    // usage text.
    struct Case {
        std::string name, drives;
        std::vector<std::string> args;
    } cases[] = {
        {"automatic-none-interactive", "", {}},
        {"automatic-none-list", "", {"-l"}},
        {"automatic-none-unknown-option", "", {"-x"}},
        {"automatic-two-interactive", one + ":" + other, {}},
        {"automatic-one-list", "::" + one, {"-l"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        drives = c.drives;
        ProgramResult r = skarpel(c.args);
        EXPECT_EQ(r.exit_status, 0);
        expect_transcript(c.name, r);
    }
}

TEST_F(CommandLine, ListTranscript) {
    use_one_ipod();
    ProgramResult r = skarpel({"0", "-l"});
    EXPECT_EQ(r.exit_status, 0);
    expect_transcript("list", r);
}

TEST_F(CommandLine, MacpodGetsTheFat32Warning) {
    IpodImageSpec spec = compact_video();
    spec.map = testsupport::PartitionMap::apple;
    drives = add_image("mac.img", spec);
    ProgramResult r = skarpel({"0", "--list"});
    // The guide is named where an install puts it (the build's folder has no
    // share/doc beside bin/; user_texts_test runs a program that has).
    const std::string see = "[INFO] *** See ";
    const size_t guide_at = r.out.find(see) + see.size();
    // The path runs from behind the marker to the end of that line. Its beginning depends on where
    // the program is installed, so only its two ends are checked, and the whole path is then
    // replaced in the transcript.
    const std::string guide = r.out.substr(guide_at, r.out.find('\n', guide_at) - guide_at);
    EXPECT_TRUE(guide.starts_with("/") && guide.ends_with("/share/doc/quorbel/fat32-conversion.md")) << guide;
    EXPECT_EQ(r.exit_status, 0);
    expect_transcript("macpod-list", r, {{guide, "<GUIDE>"}});
}

TEST_F(CommandLine, InteractiveInstallAsksFirst) {
    // Only the answers starting with a small y install. A capital Y, an empty line and the end of
    // input all count as a refusal, so a run without a terminal changes nothing.
    struct Case {
        std::string answer;
        bool installs;
    } cases[] = {{"n\n", false}, {"Y\n", false}, {"\n", false}, {"", false},
                 {"no\n", false}, {"y\n", true},  {"yes\n", true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.answer));
        // Builds the image anew for each answer; otherwise the "yes" case would install over the
        // loader left by the "y" case.
        use_one_ipod();
        std::string before = image_digest();
        ProgramResult r = skarpel({"0"}, c.answer);
        EXPECT_EQ(r.exit_status, 0);
        if (c.installs) {
            // The loader's length is the build's: the transcript's start and end are compared.
            const std::string declined = testsupport::expected_output("skarpel/interactive-declined.err");
            EXPECT_EQ(r.out, testsupport::expected_output("skarpel/interactive-declined.out"));
            const std::string err = testsupport::normalised_output(r.err, {{dir.path(), "<DIR>"}});
            EXPECT_TRUE(err.starts_with(declined + "[INFO] Using internal bootloader - ")) << err;
            EXPECT_TRUE(err.ends_with("[INFO] Bootloader installed successfully.\n")) << err;
            // 0x200123 rounded up to the next multiple of 2048 is 0x200800, the place where the
            // loader begins.
            EXPECT_EQ(entry0_field(0x18), testsupport::align_up(0x200123, 2048));
        } else {
            expect_transcript("interactive-declined", r);
            EXPECT_EQ(image_digest(), before);
        }
    }
}

TEST_F(CommandLine, ActionsOnALoopDeviceWith2048ByteSectors) {
    use_one_ipod();
    QUORBEL_REQUIRE_LOOP(loop, image, 2048);
    // The entry carries no "@2048" here, so the sector size has to come from the device itself.
    drives = loop->path();
    ProgramResult list = skarpel({"0", "-l"});
    EXPECT_EQ(list.exit_status, 0);
    expect_transcript("loop-list", list, {{loop->path(), "<LOOP>"}});

    ProgramResult install = skarpel({"0", "--install"});
    EXPECT_EQ(install.exit_status, 0);
    EXPECT_TRUE(install.err.ends_with("[INFO] Bootloader installed successfully.\n")) << install.err;
    // The checks below read the backing file, so the device is detached first and the test stops
    // if that fails.
    ASSERT_TRUE(loop->detach());
    // The stand-in loader sits behind the firmware, at the first sector boundary.
    uint32_t firmware = testsupport::align_up(0x200123, 2048);
    EXPECT_EQ(entry0_field(0x18), firmware);
    // The directory's offsets count from 0x4000 behind fw_offset, which puts the loader at
    // fw_offset + 0x204800. Its first 16 bytes are exactly the text compared below.
    auto loader = testsupport::read_file_bytes(image, layout.fw_offset + 0x4000 + firmware, 16);
    EXPECT_EQ(std::string(loader.begin(), loader.end()), "QUORBEL STAND-IN");
}

TEST_F(CommandLine, ExitStatuses) {
    IpodImageSpec unmarked = compact_video();
    unmarked.short_mark = false;
    IpodImageSpec no_partition0 = compact_video();
    // With the partition entry zeroed there is no place for the firmware header or the images, so
    // both are taken out of the spec as well.
    no_partition0.partitions[0] = {0, 0, 0, ""};
    no_partition0.firmware_header = false;
    no_partition0.images.clear();
    IpodImageSpec no_images = compact_video();
    no_images.images.clear();
    IpodImageSpec unknown_model = compact_video();
    unknown_model.images[0].vers = 0x1B000;
    // Never created, so it serves as an input that cannot be opened and, as the parent folder of
    // part.bin, as an output that cannot be created.
    const std::string missing = dir.file("missing");
    // Several causes share a status, for example 1 for a bad drive number and for an empty
    // directory, so the transcript is needed to tell them apart. The fault plan names a call and
    // which occurrence fails: "open:2" lets the first open succeed and fails the reopen for
    // writing.
    struct Case {
        std::string name;
        IpodImageSpec spec;
        std::vector<std::string> args;
        std::vector<std::pair<std::string, std::string>> env;
        int status;
    } cases[] = {
        {"exit-letters-for-the-number", compact_video(), {"abc", "-l"}, {}, 1},
        {"exit-path-that-does-not-exist", compact_video(), {missing + "@2048", "-l"}, {}, 1},
        {"exit-not-an-ipod", unmarked, {"0", "-l"}, {}, 2},
        {"exit-no-partition-0", no_partition0, {"0", "-l"}, {}, 3},
        {"exit-empty-directory", no_images, {"0", "-l"}, {}, 1},
        {"exit-unknown-model", unknown_model, {"0", "-l"}, {}, 255},
        {"exit-output-file-cannot-be-created", compact_video(), {"0", "-r", missing + "/part.bin"}, {}, 4},
        {"exit-input-file-cannot-be-opened", compact_video(), {"0", "-w", missing}, {}, 2},
        {"exit-reopen-for-writing-fails", compact_video(), {"0", "-d"}, {{"QUORBEL_FAULT_PLAN", "open:2"}}, 5},
        // A failed or refused action has a status of its own.
        {"exit-action-fails", compact_video(), {"0", "-a", missing}, {}, 6},
        {"exit-nothing-to-delete", compact_video(), {"0", "-d"}, {}, 6},
        {"exit-device-read-fails", compact_video(), {"0", "-rf", dir.file("fw.ipod")},
         {{"QUORBEL_FAULT_PLAN", "read:4"}}, 6},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        drives = add_image("disk.img", c.spec);
        ProgramResult r = skarpel(c.args, "", c.env);
        EXPECT_EQ(r.exit_status, c.status);
        expect_transcript(c.name, r);
    }
}

TEST_F(CommandLine, ADiskHeldByAnotherProgramIsRefused) {
    use_one_ipod();
    // The flock belongs to this open file, so it stands against the child's own open.
    // Close-on-exec keeps the child from inheriting the descriptor, and it is closed only after
    // the run.
    int fd = ::open(image.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    // LOCK_NB makes an unexpected holder fail the test instead of blocking it.
    ASSERT_EQ(flock(fd, LOCK_EX | LOCK_NB), 0);
    ProgramResult r = skarpel({"0", "-l"});
    ::close(fd);
    EXPECT_EQ(r.exit_status, 1);
    // The holder, this test program, is named, with what to do.
    std::string holder;
    // The name is read from the kernel because it cuts long program names short, so the test's
    // file name might not match.
    std::getline(std::ifstream("/proc/self/comm"), holder);
    expect_transcript("disk-held-by-another-program", r,
                      {{"(" + holder + ", process " + std::to_string(getpid()) + ")", "(<HOLDER>, process <PID>)"}});
}

TEST_F(CommandLine, DeleteNeedsABootLoaderAndTheLaterOptionWins) {
    use_one_ipod();
    std::string before = image_digest();
    ProgramResult none = skarpel({"0", "-d"});
    EXPECT_EQ(none.exit_status, 6);
    expect_transcript("delete-none", none);
    EXPECT_EQ(image_digest(), before);

    ASSERT_EQ(skarpel({"0", "--install"}).exit_status, 0);
    // Shows that the field is set after the install; without this, the zero checked after the
    // removal would prove nothing.
    ASSERT_NE(entry0_field(0x18), 0u);
    // Both actions are given and only the deletion's output may appear. Standard output equals
    // that of the failed deletion above, so success shows only in the status, the error stream and
    // the cleared field.
    ProgramResult removed = skarpel({"0", "-l", "-d"});
    EXPECT_EQ(removed.exit_status, 0);
    EXPECT_EQ(removed.out, testsupport::expected_output("skarpel/delete-none.out"));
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
    // The recorded length covers the firmware, its padding and the loader: 0x200800 + 5000 =
    // 2104200. The loader's own length is not rounded up, although 5000 bytes end partway through
    // a third sector.
    EXPECT_EQ(entry0_field(0x10), firmware + 5000);
    EXPECT_EQ(testsupport::read_file_bytes(image, layout.fw_offset + 0x4000 + firmware, 5000),
              testsupport::image_pattern(5000, 77));
}

TEST_F(CommandLine, WritePartitionTakesFilesUpToThePartitionsSize) {
    // The sizes sit at the edges of the rule. The one past 4 GiB would become 1 if it were cut to
    // 32 bits, and would then wrongly pass as a small file.
    struct Case {
        uint64_t size;
        bool written;
        std::string name;
    } cases[] = {
        {kPartitionBytes, true, "write-partition-whole"},
        {kPartitionBytes + 1, false, "write-partition-one-byte-too-many"},
        {(4ull << 30) + 1, false, "write-partition-past-4-gib"},
        {0, false, "write-partition-empty"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.size);
        use_one_ipod();
        std::string input = dir.file("part.bin");
        // Empties the file left by the previous case, and is already the whole input for the size
        // 0 case.
        testsupport::write_whole_file(input, {});
        if (c.size) {
            testsupport::write_file_bytes(input, 0, testsupport::image_pattern(4096, 5));
            // Extends the file without writing data, so the case above 4 GiB takes almost no disk
            // space. Everything behind the first 4096 bytes reads as zeros.
            ASSERT_EQ(truncate(input.c_str(), static_cast<off_t>(c.size)), 0);
        }
        std::string before = image_digest();
        ProgramResult r = skarpel({"0", "-w", input});
        EXPECT_EQ(r.exit_status, c.written ? 0 : 6);
        expect_transcript(c.name, r);
        if (c.written) {
            // Compares the full partition, so the zeros in the input must also have replaced the
            // old contents.
            EXPECT_EQ(testsupport::digest_of_range(image, layout.fw_start, kPartitionBytes),
                      testsupport::digest_of_range(input, 0, kPartitionBytes));
        } else {
            EXPECT_EQ(image_digest(), before);
        }
    }
}

}  // namespace
