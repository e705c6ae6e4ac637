// The simulated iPod must be a disk that independent tools accept.
#include "tests/support/simulated_ipod.h"

#include <gtest/gtest.h>

#include "tests/support/checkers.h"
#include "tests/support/disk_bytes.h"
#include "tests/support/ipod_image.h"
#include "tests/support/run_program.h"
#include "tests/support/temp_dir.h"

namespace testsupport {
namespace {

// Builds iPod images by direct call, through the make-ipod-image tool and through the shell
// script, then examines them with partition and file system tools as well as raw byte reads. The
// direct call gets the deep check of table, FAT32 volume, sample file and firmware directory; the
// tool and script runs are judged mainly by exit status and image size. Each test keeps its images
// in its own TempDir.
TEST(SimulatedIpod, HasValidTableFat32AndSampleFile) {
    TempDir dir;
    std::string image = dir.file("ipod.img");
    build_simulated_video_ipod(image);
    uint64_t total = 320ull << 20;
    EXPECT_EQ(file_size(image), total);

    ProgramResult dump = sfdisk_dump(image);
    ASSERT_EQ(dump.exit_status, 0) << dump.err;
    EXPECT_NE(dump.out.find("start=          63, size=       48132, type=0"), std::string::npos) << dump.out;
    // The partitions touch and fill the disk: 63 + 48132 = 48195, and 48195 + 115645 = 163840
    // sectors of 2048 bytes, exactly 320 MiB.
    EXPECT_NE(dump.out.find("start=       48195, size=      115645, type=b"), std::string::npos) << dump.out;

    uint64_t data_start = 48195ull * 2048;
    EXPECT_EQ(fat_partition_offset(image), data_start);
    ProgramResult fsck = fsck_vfat_at(image, data_start, total - data_start);
    EXPECT_EQ(fsck.exit_status, 0) << fsck.out << fsck.err;
    EXPECT_EQ(read_file_bytes(image, data_start + 82, 8), std::vector<uint8_t>({'F', 'A', 'T', '3', '2', ' ', ' ', ' '}));
    EXPECT_EQ(get_le16(read_file_bytes(image, data_start, 512), 11), 2048u) << "bytes per sector";

    std::vector<uint8_t> expected = simulated_sample_file_contents();
    EXPECT_EQ(extract_fat_file(image, "HELLO.TXT"), std::string(expected.begin(), expected.end()));

    // The firmware partition is the Video iPod's.
    IpodImageLayout layout = ipod_image_layout(video_ipod_spec(total));
    std::vector<uint8_t> entry0 = read_file_bytes(image, layout.dir_position, 40);
    EXPECT_EQ(std::string(entry0.begin(), entry0.begin() + 8), "!ATAsoso");
    // The shift drops the lowest byte, so 0xB000 to 0xB0FF all pass.
    EXPECT_EQ(get_le32(entry0, 0x20) >> 8, 0xB0u);
}

TEST(SimulatedIpod, TooSmallIsRefused) {
    TempDir dir;
    EXPECT_THROW(build_simulated_video_ipod(dir.file("small.img"), 128ull << 20), std::runtime_error);
}

TEST(SimulatedIpod, ToolAndScriptBuildAnImage) {
    TempDir dir;
    ProgramResult tool = run_program({bin_path("make-ipod-image"), "simulated", dir.file("a.img"), "240"});
    ASSERT_EQ(tool.exit_status, 0) << tool.err;
    // The size argument counts MiB: "240" must give 251658240 bytes.
    EXPECT_EQ(file_size(dir.file("a.img")), 240ull << 20);
    EXPECT_FALSE(extract_fat_file(dir.file("a.img"), "HELLO.TXT").empty());

    ProgramResult usage = run_program({bin_path("make-ipod-image")});
    EXPECT_EQ(usage.exit_status, 2);
    EXPECT_NE(usage.err.find("usage: make-ipod-image simulated PATH [SIZE_MB]"), std::string::npos);

    std::string build_dir = bin_path("..");
    // No size is passed, so the script's default has to yield the same 320 MiB as the direct call.
    ProgramResult script = run_program({source_dir() + "/scripts/make-simulated-ipod.sh", dir.file("b.img")}, "",
                                       {{"QUORBEL_BUILD_DIR", build_dir}});
    ASSERT_EQ(script.exit_status, 0) << script.err;
    EXPECT_EQ(file_size(dir.file("b.img")), 320ull << 20);
}

}  // namespace
}  // namespace testsupport
