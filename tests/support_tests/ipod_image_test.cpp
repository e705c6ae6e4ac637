// The image builder must put every byte where readers of a real iPod look.
#include "tests/support/ipod_image.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "tests/support/disk_bytes.h"
#include "tests/support/temp_dir.h"

namespace testsupport {
namespace {

// The length is explicit, so zero bytes are kept and take part in comparisons.
std::string text_at(const std::string& path, uint64_t offset, size_t len) {
    std::vector<uint8_t> bytes = read_file_bytes(path, offset, len);
    return std::string(bytes.begin(), bytes.end());
}

TEST(IpodImage, VideoIpodCarriesTableHeaderDirectoryAndImages) {
    TempDir dir;
    std::string image = dir.file("video.img");
    IpodImageSpec spec = video_ipod_spec();
    IpodImageLayout layout = build_ipod_image(image, spec);

    EXPECT_EQ(file_size(image), 256ull << 20);
    struct stat st {};
    ASSERT_EQ(stat(image.c_str(), &st), 0);
    // st_blocks counts 512-byte units whatever the file system's block size. Less than 8 MiB may
    // really be allocated for the 256 MiB file.
    EXPECT_LT(uint64_t(st.st_blocks) * 512, 8ull << 20) << "the image should stay sparse";

    std::vector<uint8_t> mbr = read_file_bytes(image, 0, 512);
    EXPECT_EQ(text_at(image, 0x47, 4), "iPod");
    EXPECT_EQ(mbr[0x1FE], 0x55);
    EXPECT_EQ(mbr[0x1FF], 0xAA);
    // The table's entries start at 0x1BE and are 16 bytes apart: firmware with type 0 first, FAT32
    // at 0x1CE second, and an empty third at 0x1DE.
    EXPECT_EQ(mbr[0x1BE + 4], 0x00);
    EXPECT_EQ(get_le32(mbr, 0x1BE + 8), 63u);
    EXPECT_EQ(get_le32(mbr, 0x1BE + 12), 48132u);
    EXPECT_EQ(mbr[0x1CE + 4], 0x0B);
    EXPECT_EQ(get_le32(mbr, 0x1CE + 8), 48195u);
    // 131072 - 48195 = 82877 sectors, so the data partition reaches exactly to the end of the
    // image.
    EXPECT_EQ(get_le32(mbr, 0x1CE + 12), (256u << 20) / 2048 - 48195);
    EXPECT_EQ(get_le32(mbr, 0x1DE + 8), 0u);

    EXPECT_EQ(layout.fw_start, 63ull * 2048);
    EXPECT_EQ(layout.fw_offset, 64ull * 2048);
    // The directory lies 0x200 bytes beyond the 0x4000 that the header holds at 0x104, counted
    // from the start of the partition.
    EXPECT_EQ(layout.dir_position, 63ull * 2048 + 0x4200);
    std::vector<uint8_t> header = read_file_bytes(image, layout.fw_start, 0x200);
    EXPECT_EQ(text_at(image, layout.fw_start, 4), "{{~~");
    EXPECT_EQ(text_at(image, layout.fw_start + 0x100, 4), "]ih[");
    EXPECT_EQ(get_le32(header, 0x104), 0x4000u);
    EXPECT_EQ(get_le16(header, 0x10A), 3u);

    ASSERT_EQ(spec.images.size(), 4u);
    const char* tags[] = {"soso", "crsr", "dpua", "ebih"};
    uint64_t last_end = 0;
    for (size_t i = 0; i < spec.images.size(); ++i) {
        // Directory entries are 40 bytes long, so the four start at 0, 40, 80 and 120 from
        // dir_position.
        std::vector<uint8_t> entry = read_file_bytes(image, layout.dir_position + 40 * i, 40);
        EXPECT_EQ(std::string(entry.begin(), entry.begin() + 4), "!ATA");
        EXPECT_EQ(std::string(entry.begin() + 4, entry.begin() + 8), tags[i]);
        uint32_t dev_offset = get_le32(entry, 0x0C), len = get_le32(entry, 0x10);
        EXPECT_EQ(dev_offset % 2048, 0u);
        // This demands ascending order as well as no overlap, because each image must start at or
        // after the end of the one before it.
        EXPECT_GE(dev_offset, last_end) << "images overlap";
        last_end = dev_offset + uint64_t(len);
        // An image's device offset counts from fw_offset, not from fw_start; here the two are one
        // sector apart.
        std::vector<uint8_t> bytes = read_file_bytes(image, layout.fw_offset + dev_offset, len);
        // The image's index is the seed of its pattern, so two images written in each other's
        // place would fail here.
        EXPECT_EQ(bytes, image_pattern(len, uint32_t(i))) << tags[i];
        EXPECT_EQ(get_le32(entry, 0x1C), byte_sum(bytes)) << tags[i];
    }
    // The shift drops the low byte of the field at 0x20, so a value such as 0xB012 would pass too.
    EXPECT_EQ(get_le32(read_file_bytes(image, layout.dir_position, 40), 0x20) >> 8, 0xB0u);
    // Four entries take up 160 bytes; zeros right after them show that the directory ends there.
    EXPECT_EQ(read_file_bytes(image, layout.dir_position + 160, 4), std::vector<uint8_t>(4, 0)) << "a fifth entry";
    // The bound of 32067 sectors is tighter than the 48132 of this image's own firmware partition.
    EXPECT_LE(layout.fw_offset + last_end, (63ull + 32067) * 2048) << "images must fit the installer's firmware partition";
}

TEST(IpodImage, PatternsDifferBySeedAndPlace) {
    std::vector<uint8_t> a = image_pattern(4096, 0), b = image_pattern(4096, 1);
    EXPECT_NE(a, b);
    // The two halves must differ, otherwise data displaced by one 2048-byte sector could go
    // unnoticed.
    EXPECT_NE(std::vector<uint8_t>(a.begin(), a.begin() + 2048), std::vector<uint8_t>(a.begin() + 2048, a.end()));
    std::vector<uint8_t> longer = image_pattern(4096, 7);
    // The start of a pattern does not depend on the length asked for, so a test can check just the
    // first part of an image.
    EXPECT_EQ(image_pattern(100, 7), std::vector<uint8_t>(longer.begin(), longer.begin() + 100));
}

TEST(IpodImage, FirmwareOffsetFollowsFormatAndImageCount) {
    // In these cases the offset is zero for format 2 with two or three images; format 2 with a
    // single image, and formats 3 and 4, add one sector of the given size.
    struct Case {
        uint16_t format;
        size_t images;
        uint32_t sector_size;
        uint64_t fw_offset;  // relative to fw_start
    } cases[] = {{3, 2, 2048, 2048}, {2, 1, 2048, 2048}, {2, 2, 2048, 0}, {2, 3, 512, 0}, {3, 1, 512, 512}, {4, 2, 512, 512}};
    for (const Case& c : cases) {
        TempDir dir;
        IpodImageSpec spec;
        spec.sector_size = c.sector_size;
        spec.format_version = c.format;
        spec.partitions = {{100, 1000, 0, "Apple_MDFW"}};
        for (size_t i = 0; i < c.images; ++i) {
            FirmwareImageSpec fw;
            // Images start 0x1000 apart and are 0x100 long, so they cannot overlap.
            fw.devOffset = 0x8000 + 0x1000 * uint32_t(i);
            fw.len = 0x100;
            spec.images.push_back(fw);
        }
        IpodImageLayout layout = build_ipod_image(dir.file("f.img"), spec);
        SCOPED_TRACE("format " + std::to_string(c.format) + ", " + std::to_string(c.images) + " images");
        EXPECT_EQ(layout.fw_start, 100ull * c.sector_size);
        EXPECT_EQ(layout.fw_offset, layout.fw_start + c.fw_offset);
        // The spec sets no total size here, and the file ends where its one partition does: 100 +
        // 1000 sectors.
        EXPECT_EQ(file_size(dir.file("f.img")), 1100ull * c.sector_size);
        EXPECT_EQ(read_file_bytes(dir.file("f.img"), layout.fw_offset + 0x8000, 0x100), image_pattern(0x100, 0));
    }
}

TEST(IpodImage, SectorZeroMarksAreWrittenOnlyWhenAsked) {
    // No case sets both marks, because the long one covers bytes 0x40 to 0x81 and so includes the
    // place of the short one at 0x47.
    struct Case {
        bool short_mark, long_mark, signature;
    } cases[] = {{true, false, true}, {false, true, true}, {false, false, false}};
    for (const Case& c : cases) {
        TempDir dir;
        IpodImageSpec spec = video_ipod_spec(64ull << 20);
        spec.short_mark = c.short_mark;
        spec.long_mark = c.long_mark;
        spec.boot_signature = c.signature;
        build_ipod_image(dir.file("m.img"), spec);
        std::vector<uint8_t> s0 = read_file_bytes(dir.file("m.img"), 0, 512);
        // Comparing each test's outcome with the flag checks both directions: a mark must be there
        // when asked for and absent when not.
        EXPECT_EQ(std::string(s0.begin() + 0x47, s0.begin() + 0x4B) == "iPod", c.short_mark);
        EXPECT_EQ(std::string(s0.begin() + 0x40, s0.begin() + 0x82) == ipod_long_mark, c.long_mark);
        EXPECT_EQ(s0[0x1FE] == 0x55 && s0[0x1FF] == 0xAA, c.signature);
    }
}

TEST(IpodImage, AppleMapPutsEntriesAtMapBlocks) {
    // The block size moves only the map's entries: the third is at byte 1536 or 6144. Partition
    // starts stay in 2048-byte sectors, so the firmware offset expected below is the same in both
    // rounds.
    for (uint32_t block : {512u, 2048u}) {
        SCOPED_TRACE("block size " + std::to_string(block));
        TempDir dir;
        std::string image = dir.file("apm.img");
        IpodImageSpec spec;
        spec.map = PartitionMap::apple;
        spec.apple_block_size = block;
        spec.partitions = {{1, 63, 0, "Apple_partition_map"}, {64, 2000, 0, "Apple_MDFW"}, {2064, 5000, 0, "Apple_HFS"}};
        FirmwareImageSpec fw;
        fw.devOffset = 0x4000;
        fw.len = 0x300;
        fw.vers = 0xB012;
        spec.images = {fw};
        IpodImageLayout layout = build_ipod_image(image, spec);

        EXPECT_EQ(text_at(image, 0, 2), "ER");
        // Byte 2 is the high byte of the big-endian block size: 512 is 0x0200 and gives 1, 2048 is
        // 0x0800 and gives 4.
        EXPECT_EQ(read_file_bytes(image, 2, 1)[0] >> 1, block / 512);
        for (size_t i = 0; i < spec.partitions.size(); ++i) {
            std::vector<uint8_t> entry = read_file_bytes(image, (i + 1) * block, 0x50);
            EXPECT_EQ(std::string(entry.begin(), entry.begin() + 2), "PM");
            // Every map entry repeats the total number of entries, here three.
            EXPECT_EQ(get_be32(entry, 4), 3u);
            EXPECT_EQ(get_be32(entry, 8), spec.partitions[i].start);
            EXPECT_EQ(get_be32(entry, 12), spec.partitions[i].size);
            EXPECT_EQ(std::string(reinterpret_cast<const char*>(entry.data() + 0x30)), spec.partitions[i].apple_name);
        }
        EXPECT_EQ(text_at(image, 0x1FE, 2), std::string(2, '\0')) << "no PC table signature";
        EXPECT_EQ(layout.fw_start, 64ull * 2048) << "the first Apple_MDFW entry is the firmware partition";
        EXPECT_EQ(text_at(image, layout.fw_start, 4), "{{~~");
        EXPECT_EQ(text_at(image, layout.dir_position, 8), "!ATAsoso");
        // The last partition ends at 2064 + 5000 = 7064 sectors, which sets the file's size.
        EXPECT_EQ(file_size(image), 7064ull * 2048);
    }
}

TEST(IpodImage, ExplicitChecksumAndUnfilledImagesAreKept) {
    TempDir dir;
    IpodImageSpec spec = video_ipod_spec(64ull << 20);
    // With computing turned off, the given checksum must reach the directory as it is, even though
    // it is not derived from the image's bytes.
    spec.images[0].compute_chksum = false;
    spec.images[0].chksum = 0x12345678;
    spec.images[0].fill_bytes = false;
    spec.images[1].tag = "xyzw";
    IpodImageLayout layout = build_ipod_image(dir.file("c.img"), spec);
    std::vector<uint8_t> directory = read_file_bytes(dir.file("c.img"), layout.dir_position, 80);
    EXPECT_EQ(get_le32(directory, 0x1C), 0x12345678u);
    // The second entry starts at byte 40 and its tag 4 bytes later, hence 44.
    EXPECT_EQ(std::string(directory.begin() + 44, directory.begin() + 48), "xyzw");
    EXPECT_EQ(read_file_bytes(dir.file("c.img"), layout.fw_offset + spec.images[0].devOffset, 4096), std::vector<uint8_t>(4096, 0));
}

}  // namespace
}  // namespace testsupport
