// Sector 0 as skarpel reads it: the PC table with the iPod's marks, the Apple
// partition map, the refusals, and the partition listing.
#include <cstdlib>
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "patcher/partition_table.h"
#include "tests/patcher/skarpel_run.h"
#include "tests/support/captured_output.h"
#include "tests/support/environment.h"
#include "tests/support/ipod_image.h"
#include "tests/support/temp_dir.h"

namespace {

using testsupport::IpodImageSpec;
using testsupport::PartitionMap;

using testsupport::capture;
using testsupport::Output;

// The tests build sector 0 from a spec, read it through read_table and check the slots in `ipod`,
// the messages and the printed table. Slots count in sectors while fw_start counts in bytes, so
// the expected values multiply by 2048.
class PartitionTable : public skarpel_test::SkarpelRun {
protected:
    // Builds the image, opens it in a new run and reads its partition table;
    // `before_read` may set the record's fields first.
    Output read_table(const IpodImageSpec& spec, int silent = 0, const std::function<void()>& before_read = {}) {
        std::string image = dir.file("disk.img");
        testsupport::build_ipod_image(image, spec);
        // Naming the disk starts a new run and resets the whole record, so a test can call
        // read_table again and again without carrying slots over.
        name_disk(image + "@" + std::to_string(spec.sector_size));
        EXPECT_EQ(ipod_open(&ipod.disk, 1), 0);
        // This has to come after name_disk, which would wipe fields set earlier, and before the
        // read whose effect on them is tested.
        if (before_read) before_read();
        return capture([&] { return read_partinfo(&ipod, silent); });
    }
    // display_partinfo gives no result of its own, so the lambda returns 0 for capture to hold.
    std::string listing() {
        return capture([&] {
                   display_partinfo(&ipod);
                   return 0;
               }).out;
    }

};

IpodImageSpec small_mbr() {
    IpodImageSpec spec;
    // The partitions lie back to back: 63 + 32067 = 32130 and 32130 + 16065 = 48195. Only three of
    // the four slots are used, which leaves the last one to show how an empty slot is read and
    // listed.
    spec.partitions = {{63, 32067, 0x00, ""}, {32130, 16065, 0x83, ""}, {48195, 1000, 0x0B, ""}};
    spec.images.clear();
    return spec;
}

TEST_F(PartitionTable, PcTableNeedsOneOfTheIpodMarks) {
    // Either mark is enough by itself; only a table with neither is refused.
    struct Case {
        const char* name;
        bool short_mark, long_mark;
        int result;
        const char* err;
    } cases[] = {
        {"short mark alone", true, false, 0, ""},
        {"long mark alone", false, true, 0, ""},
        {"both marks", true, true, 0, ""},
        {"no mark", false, false, -1, "[ERR]  Drive is not an iPod, aborting\n"},
    };
    for (const Case& c : cases) {
        IpodImageSpec spec = small_mbr();
        spec.short_mark = c.short_mark;
        spec.long_mark = c.long_mark;
        Output o = read_table(spec);
        EXPECT_EQ(o.result, c.result) << c.name;
        EXPECT_EQ(o.err, c.err) << c.name;
        EXPECT_EQ(o.out, "") << c.name;
        // The quiet read must reach the same result and only drop the message.
        Output quiet = read_table(spec, 1);
        EXPECT_EQ(quiet.result, c.result) << c.name;
        EXPECT_EQ(quiet.out + quiet.err, "") << c.name;
    }
}

TEST_F(PartitionTable, PcTableFillsAllFourSlotsAndTheFirmwareStart) {
    Output o = read_table(small_mbr());
    ASSERT_EQ(o.result, 0);
    EXPECT_EQ(ipod.is_macpod, 0);
    // The start is kept in bytes: sector 63 times 2048 is 129024.
    EXPECT_EQ(ipod.fw_start, 63u * 2048);
    EXPECT_EQ(ipod.partitions[1].start, 32130u);
    EXPECT_EQ(ipod.partitions[1].size, 16065u);
    EXPECT_EQ(ipod.partitions[1].type, 0x83);
    EXPECT_EQ(ipod.partitions[3].start, 0u);
    // The end sector is the last one inside the partition, 63 + 32067 - 1 = 32129, and the size is
    // 32067 * 2048 bytes, or 62.6 MB of 1048576 bytes. The empty fourth slot gets no line,
    // although slot 0 with type 0x00 does: the type does not decide it.
    EXPECT_EQ(listing(),
              "[INFO] Part    Start Sector    End Sector   Size (MB)   Type\n"
              "[INFO]    0              63         32129        62.6   Empty (0x00)\n"
              "[INFO]    1           32130         48194        31.4   Linux (0x83)\n"
              "[INFO]    2           48195         49194         2.0   W95 FAT32 (0x0b)\n");
}

TEST_F(PartitionTable, FirmwareStartBeyond4GiBDoesNotWrap) {
    IpodImageSpec spec = small_mbr();
    // 0x200000 sectors of 2048 bytes are exactly 2^32 bytes, which 32-bit arithmetic would turn
    // into 0.
    spec.partitions = {{0x200000, 64, 0x00, ""}};
    spec.firmware_header = false;  // only sector 0 matters here
    ASSERT_EQ(read_table(spec).result, 0);
    EXPECT_EQ(ipod.fw_start, 0x200000ull * 2048);
}

TEST_F(PartitionTable, RefusesSectorZeroWithoutEitherSignature) {
    IpodImageSpec spec = small_mbr();
    spec.boot_signature = false;
    Output o = read_table(spec);
    EXPECT_EQ(o.result, -1);
    EXPECT_EQ(o.err, "[ERR]  Bad boot sector signature\n");
    Output quiet = read_table(spec, 1);
    EXPECT_EQ(quiet.out + quiet.err, "");
}

TEST_F(PartitionTable, ReadFailureIsReportedEvenWhenQuiet) {
    // An empty image: sector 0 delivers no bytes.
    IpodImageSpec spec = small_mbr();
    std::string image = dir.file("empty.img");
    testsupport::build_ipod_image(image, spec);
    // Opening with "w" cuts the finished image to no bytes. The disk can still be opened, so the
    // failure comes from the read of sector 0.
    std::FILE* f = std::fopen(image.c_str(), "w");
    std::fclose(f);
    name_disk(image + "@2048");
    ASSERT_EQ(ipod_open(&ipod.disk, 1), 0);
    Output o = capture([&] { return read_partinfo(&ipod, 1); });
    EXPECT_EQ(o.result, -1);
    // Silence covers refusals but not read errors. Only the fixed beginning of the message is
    // compared, not the cause after it.
    EXPECT_TRUE(o.out.starts_with(" Error reading from disk: ")) << o.out;
}

// The map describes the same disk for each block size; the size given here must not change the
// partitions that are read.
IpodImageSpec apple_map(uint32_t block_size) {
    IpodImageSpec spec;
    spec.map = PartitionMap::apple;
    spec.apple_block_size = block_size;
    spec.partitions = {{1, 62, 0, "Apple_partition_map"},
                       {63, 32067, 0, "Apple_MDFW"},
                       {32130, 100, 0, "Apple_HFSX"},
                       {48195, 2048, 0, "Apple_HFS"}};
    spec.images.clear();
    return spec;
}

TEST_F(PartitionTable, AppleMapWith512And2048ByteBlocks) {
    for (uint32_t block : {512u, 2048u}) {
        SCOPED_TRACE(block);
        Output o = read_table(apple_map(block));
        ASSERT_EQ(o.result, 0);
        EXPECT_EQ(o.out + o.err, "");
        EXPECT_EQ(ipod.is_macpod, 1);
        // Only the firmware and HFS partitions are recorded; "Apple_HFSX" is not "Apple_HFS".
        EXPECT_EQ(ipod.partitions[0].start, 63u);
        EXPECT_EQ(ipod.partitions[0].type, 0);
        // Slots are filled without gaps: the HFS partition is fourth in the map but second among
        // those recorded.
        EXPECT_EQ(ipod.partitions[1].start, 48195u);
        // -1 lies outside the one-byte types of a PC table, so it cannot be mistaken for one. The
        // listing prints it as 0xffffffff.
        EXPECT_EQ(ipod.partitions[1].type, -1);
        EXPECT_EQ(ipod.partitions[2].start, 0u);
        EXPECT_EQ(ipod.fw_start, 63u * 2048);
        EXPECT_EQ(listing(),
                  "[INFO] Part    Start Sector    End Sector   Size (MB)   Type\n"
                  "[INFO]    0              63         32129        62.6   Empty (0x00)\n"
                  "[INFO]    1           48195         50242         4.0   HFS/HFS+ (0xffffffff)\n");
    }
}

TEST_F(PartitionTable, AppleMapWithMoreThanFourPartitionsKeepsTheFirstFour) {
    IpodImageSpec spec = apple_map(2048);
    spec.partitions.clear();
    // Entries alternate between firmware (even i) and HFS (odd i), both kinds that are recorded,
    // so only the limit of four slots can stop the reader. Slot 3 is odd and therefore HFS.
    for (uint32_t i = 0; i < 7; i++) spec.partitions.push_back({100 + 10 * i, 10, 0, i % 2 ? "Apple_HFS" : "Apple_MDFW"});
    // The field behind the four slots must stay as it was.
    ASSERT_EQ(read_table(spec, 0, [&] { ipod.model_num = 1234; }).result, 0);
    for (int i = 0; i < 4; i++) EXPECT_EQ(ipod.partitions[i].start, 100u + 10 * i) << i;
    EXPECT_EQ(ipod.partitions[3].type, -1);
    EXPECT_EQ(ipod.model_num, 1234);
}

TEST_F(PartitionTable, AppleMapWhoseFirstEntryLacksPmHasNoPartitions) {
    IpodImageSpec spec = apple_map(2048);
    spec.partitions.clear();
    spec.total_bytes = 65536;
    ipod.partitions[0] = {99, 99, 5};
    Output o = read_table(spec);
    // An Apple map without entries is not refused. A caller sees it only by the zero starts and an
    // fw_start of 0.
    EXPECT_EQ(o.result, 0);
    for (const partition_info& p : ipod.partitions) EXPECT_EQ(p.start, 0u);
    EXPECT_EQ(ipod.fw_start, 0u);
}

TEST_F(PartitionTable, SignatureAndErTogetherReadAsPcTable) {
    IpodImageSpec spec = small_mbr();
    std::string image = dir.file("disk.img");
    testsupport::build_ipod_image(image, spec);
    // "r+b" overwrites in place and keeps the rest of the sector, including the signature at its
    // end; "w" would empty the file.
    std::FILE* f = std::fopen(image.c_str(), "r+b");
    std::fputs("ER", f);
    // Closing writes out the buffered bytes, so it has to happen before the disk is opened and
    // read.
    std::fclose(f);
    name_disk(image + "@2048");
    ASSERT_EQ(ipod_open(&ipod.disk, 1), 0);
    ASSERT_EQ(read_partinfo(&ipod, 0), 0);
    // The PC signature is decisive: the Apple mark in the first two bytes counts only when that
    // signature is absent.
    EXPECT_EQ(ipod.is_macpod, 0);
    EXPECT_EQ(ipod.partitions[0].start, 63u);
}

TEST(PartitionTypeNames, NamesFromTheTableAndBesideIt) {
    // -1 and 0x100 lie on either side of the byte range and must be answered without indexing the
    // table; 0x0D is inside the range but has no name.
    struct Case {
        int type;
        const char* name;
    } cases[] = {{0x00, "Empty"},        {0x0B, "W95 FAT32"},     {0x0D, "Unknown"}, {0x83, "Linux"},
                 {0xDB, "CP/M / CTOS / ..."}, {0xF2, "DOS secondary"}, {0xFF, "BBT"},     {-1, "HFS/HFS+"},
                 {0x100, "Unknown"}};
    for (const Case& c : cases) EXPECT_STREQ(get_parttype(c.type), c.name) << c.type;
}

TEST(ByteOrder, BigEndian) {
    // The last byte has its top bit set; widened as a signed value it would overwrite the three
    // bytes above it with ones.
    const unsigned char bytes[] = {0x12, 0x34, 0x56, 0xF8};
    EXPECT_EQ(be2int(bytes), 0x123456F8u);
}

}  // namespace
