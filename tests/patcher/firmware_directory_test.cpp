// The firmware partition's header and directory, the model table and the
// image listing, over images made by the fixture builder.
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "patcher/firmware_directory.h"
#include "patcher/partition_table.h"
#include "payloads/builtin_loaders/builtin_loaders.h"
#include "tests/patcher/skarpel_run.h"
#include "tests/support/captured_output.h"
#include "tests/support/disk_bytes.h"
#include "tests/support/environment.h"
#include "tests/support/ipod_image.h"
#include "tests/support/temp_dir.h"

namespace {

using testsupport::FirmwareImageSpec;
using testsupport::IpodImageSpec;

using testsupport::capture;
using testsupport::Output;

// Each test describes an image in a spec, lets read_dir build it and read it into the inherited
// `ipod` record, and compares that record with the spec or with `layout`. A test that needs other
// bytes on the disk patches the image first and then goes through the opening steps itself.
class FirmwareDirectory : public skarpel_test::SkarpelRun {
protected:
    void SetUp() override {
        image = dir.file("disk.img");
    }
    // Builds the image, opens it, reads its partition table, then its directory.
    Output read_dir(const IpodImageSpec& spec) {
        // The builder returns where it put things; the tests use these positions to look into the
        // image behind the reader's back.
        layout = testsupport::build_ipod_image(image, spec);
        std::string drives = image + "@" + std::to_string(spec.sector_size);
        name_disk(drives);
        // The order is fixed: the disk must be open before sector 0 can be read, and the partition
        // table gives the firmware start that the directory read works from. EXPECT is used since
        // an ASSERT cannot stand in a function that returns a value.
        EXPECT_EQ(ipod_open(&ipod.disk, 0), 0);
        EXPECT_EQ(read_partinfo(&ipod, 0), 0);
        // Only the directory read is captured, so `out` and `err` hold none of the output of the
        // two steps before it.
        return capture([&] { return read_directory(&ipod); });
    }
    // Lists what the record holds at the moment of the call, so a test can change `verbose` or an
    // entry between two calls without reading the disk again.
    std::string listing() {
        return capture([&] { return list_images(&ipod); }).out;
    }

    std::string image;
    testsupport::IpodImageLayout layout{};
};

TEST_F(FirmwareDirectory, ReadsTheVideoIpodDirectory) {
    IpodImageSpec spec = testsupport::video_ipod_spec(64ull << 20);
    Output o = read_dir(spec);
    ASSERT_EQ(o.result, 0);
    EXPECT_EQ(o.out + o.err, "");
    ASSERT_EQ(ipod.nimages, 4);
    // The directory begins 0x200 bytes past the position in the header's field: 0x4000 + 0x200.
    EXPECT_EQ(ipod.diroffset, 0x4200);
    EXPECT_EQ(ipod.fw_offset, layout.fw_offset);
    // Image offsets in this format count from 2048 bytes after the partition's start, not from the
    // start itself.
    EXPECT_EQ(ipod.fw_offset, ipod.fw_start + 2048);
    int types[] = {IMAGE_OSOS, IMAGE_RSRC, IMAGE_AUPD, IMAGE_HIBE};
    for (int i = 0; i < 4; i++) {
        const FirmwareImageSpec& want = spec.images[i];
        const image_entry& got = ipod.directory[i];
        EXPECT_EQ(got.type, types[i]);
        EXPECT_EQ(got.devOffset, want.devOffset);
        EXPECT_EQ(got.len, want.len);
        EXPECT_EQ(got.vers, want.vers);
        EXPECT_EQ(got.id, want.id);
        EXPECT_EQ(got.addr, want.addr);
        EXPECT_EQ(got.loadAddr, want.loadAddr);
    }
    // The checksum the builder stored over the image bytes.
    auto bytes = testsupport::read_file_bytes(image, layout.fw_offset + spec.images[0].devOffset, spec.images[0].len);
    // Reading the bytes at fw_offset + devOffset also checks the base: with a wrong fw_offset in
    // the layout, the sum would cover other bytes.
    EXPECT_EQ(ipod.directory[0].chksum, testsupport::byte_sum(bytes));
}

TEST_F(FirmwareDirectory, HeaderRefusals) {
    struct Case {
        const char* name;
        const char* banner;  // written over the first four bytes of the partition
        const char* tag;     // written over the four bytes at 0x100
        const char* err;
    } cases[] = {
        {"banner differs", "{{~!", "]ih[", "[ERR]  Firmware partition doesn't contain Apple copyright, aborting.\n"},
        {"tag differs", "{{~~", "]hi[", "[ERR]  Bad firmware directory\n"},
        {"banner continues differently", "{{~~", "]ih[", ""},
    };
    // The image is built anew for each row, so the bytes overwritten for one row are gone in the
    // next.
    for (const Case& c : cases) {
        IpodImageSpec spec = testsupport::video_ipod_spec(64ull << 20);
        layout = testsupport::build_ipod_image(image, spec);
        testsupport::write_file_bytes(image, layout.fw_start, std::vector<uint8_t>(c.banner, c.banner + 4));
        testsupport::write_file_bytes(image, layout.fw_start + 0x100, std::vector<uint8_t>(c.tag, c.tag + 4));
        // The eight bytes after the banner's first four are spoiled in each row. The last row
        // still has to succeed, so the reader must not judge the partition by them.
        testsupport::write_file_bytes(image, layout.fw_start + 4, std::vector<uint8_t>(8, 'x'));
        name_disk(image + "@2048");
        ASSERT_EQ(ipod_open(&ipod.disk, 0), 0);
        ASSERT_EQ(read_partinfo(&ipod, 0), 0);
        // A stale count, so that the 0 expected after a refusal has to come from read_directory
        // itself.
        ipod.nimages = 7;
        Output o = capture([&] { return read_directory(&ipod); });
        EXPECT_EQ(o.err, c.err) << c.name;
        EXPECT_EQ(o.result, *c.err ? -1 : 0) << c.name;
        EXPECT_EQ(ipod.nimages, *c.err ? 0 : 4) << c.name;
    }
}

TEST_F(FirmwareDirectory, DirectoryPositionWithinItsSector) {
    // The directory position is dir_field + 0x200, and the rows put it at different places in a
    // sector: 0x4200 lies 0x200 into a 2048-byte sector but at the start of a 512-byte one, 0x4800
    // at the start of a 2048-byte one, and 0x230 lies 0x30 into a 512-byte one.
    struct Case {
        uint32_t sector_size;
        uint32_t dir_field;
        int diroffset;
    } cases[] = {{2048, 0x4000, 0x4200}, {512, 0x4000, 0x4200}, {2048, 0x4600, 0x4800}, {512, 0x30, 0x230}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.sector_size << " " << c.dir_field);
        IpodImageSpec spec = testsupport::video_ipod_spec(64ull << 20);
        spec.sector_size = c.sector_size;
        spec.dir_field = c.dir_field;
        for (auto& fw : spec.images) fw.devOffset += 0x10000;  // clear of the directory
        Output o = read_dir(spec);
        ASSERT_EQ(o.result, 0);
        EXPECT_EQ(ipod.diroffset, c.diroffset);
        EXPECT_EQ(ipod.nimages, 4);
        // The last entry is compared because it comes out right only if the entries before it were
        // stepped over correctly.
        EXPECT_EQ(ipod.directory[3].devOffset, spec.images[3].devOffset);
    }
}

TEST_F(FirmwareDirectory, TheWindowReachesIntoTheNextSector) {
    // Ten entries from buffer offset 0x180 of a 512-byte sector: three lie
    // whole in that sector, the others in the next one, and every one counts.
    IpodImageSpec spec = testsupport::video_ipod_spec(64ull << 20);
    // With 512-byte sectors, 0x200 - 0x180 leaves 128 bytes of the directory in the first sector.
    spec.sector_size = 512;
    spec.dir_field = 0x3F80;  // diroffset 0x4180, 0x180 into its sector
    for (int i = 4; i < 10; i++) {
        // Copies of the second image, each moved by its own multiple of 0x100000 (0x400000 for
        // entry 4, 0x900000 for entry 9), so that a repeated or skipped entry shows as a wrong
        // devOffset.
        spec.images.push_back(spec.images[1]);
        spec.images.back().devOffset += 0x100000 * i;
    }
    // The comma joins both assignments into the one loop body; the shift keeps the images clear of
    // the directory, as in the test above.
    for (auto& fw : spec.images) fw.fill_bytes = false, fw.devOffset += 0x10000;
    Output o = read_dir(spec);
    ASSERT_EQ(o.result, 0);
    ASSERT_EQ(ipod.nimages, 10);
    for (int i = 0; i < 10; i++) EXPECT_EQ(ipod.directory[i].devOffset, spec.images[i].devOffset) << i;
}

// A directory that runs to the disk's very end cannot be read whole: refused
// rather than counted short.
TEST_F(FirmwareDirectory, ADirectoryThatCannotBeReadWholeIsRefused) {
    IpodImageSpec spec = testsupport::video_ipod_spec(64ull << 20);
    spec.images.resize(1);
    spec.images[0].fill_bytes = false;
    // This gives 0x3DB0, so the directory begins at 0x3FB0, 80 bytes before the sector boundary at
    // 0x4000.
    spec.dir_field = 0x3800 + 2048 - 80 - 0x200;  // the window reaches into the next sector
    // The disk's size depends on where the firmware partition begins, so the layout is worked out
    // from the spec before read_dir builds the image.
    layout = testsupport::ipod_image_layout(spec);
    // The disk ends at that same boundary: the directory's first 80 bytes exist, the sector after
    // them does not.
    spec.total_bytes = layout.fw_start + 0x4000;  // which lies past the disk's end
    Output o = read_dir(spec);
    EXPECT_EQ(o.result, -1);
    EXPECT_EQ(o.err, "[ERR]  Read of directory failed.\n");
    // The one entry that does lie on the disk is not counted either; a failed read leaves no
    // partial directory.
    EXPECT_EQ(ipod.nimages, 0);
}

TEST_F(FirmwareDirectory, AtMostTenEntriesAndNoneWithoutTheTag) {
    IpodImageSpec spec = testsupport::video_ipod_spec(64ull << 20);
    // Seven copies on top of the spec's four make eleven entries, one more than the record takes.
    for (int i = 4; i < 11; i++) spec.images.push_back(spec.images[1]);
    for (auto& fw : spec.images) fw.fill_bytes = false;
    ASSERT_EQ(read_dir(spec).result, 0);
    EXPECT_EQ(ipod.nimages, 10);

    // With no entries there is no tag to find. That is an empty directory and not an error, and
    // since read_dir starts a new run the 0 is not left from the read above.
    spec.images.clear();
    Output o = read_dir(spec);
    EXPECT_EQ(o.result, 0);
    EXPECT_EQ(ipod.nimages, 0);
}

TEST_F(FirmwareDirectory, FormatVersionDecidesWhereOffsetsCount) {
    // Format 3 counts offsets from 2048 bytes into the partition, format 2 from its start. A
    // format 2 directory with a single image is the exception and counts as format 3 does. With
    // two images and a first version of 0, the record gets version 3 instead. An unknown format is
    // reported, but the read goes on as for format 3.
    struct Case {
        uint16_t format;
        int images;
        uint32_t vers0;
        bool counts_from_partition_start;
        uint32_t vers_after;
        const char* err;
    } cases[] = {
        {3, 4, 0xB012, false, 0xB012, ""},
        {2, 4, 0xB012, true, 0xB012, ""},
        {2, 2, 0, true, 3, ""},
        {2, 1, 0, false, 0, ""},
        {4, 4, 0xB012, false, 0xB012, "[ERR]  Unknown firmware format version 0004\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "format " << c.format << ", " << c.images << " images");
        IpodImageSpec spec = testsupport::video_ipod_spec(64ull << 20);
        spec.format_version = c.format;
        spec.images.resize(c.images);
        spec.images[0].vers = c.vers0;
        Output o = read_dir(spec);
        ASSERT_EQ(o.result, 0);
        EXPECT_EQ(o.err, c.err);
        EXPECT_EQ(ipod.nimages, c.images);
        EXPECT_EQ(ipod.fw_offset, ipod.fw_start + (c.counts_from_partition_start ? 0 : 2048));
        EXPECT_EQ(ipod.directory[0].vers, c.vers_after);
        // Nothing is written back.
        EXPECT_EQ(testsupport::get_le32(testsupport::read_file_bytes(image, layout.dir_position + 0x20, 4), 0), c.vers0);
    }
}

TEST_F(FirmwareDirectory, UnknownTagGetsATypeAndNameOfItsOwn) {
    IpodImageSpec spec = testsupport::video_ipod_spec(64ull << 20);
    spec.images[2].tag = "abcd";
    Output o = read_dir(spec);
    ASSERT_EQ(o.result, 0);
    EXPECT_EQ(o.err, "[ERR]  Unknown image type abcd\n");
    ASSERT_EQ(ipod.nimages, 4);
    // An unknown tag does not end the read: the entry keeps its place and its length, and the
    // entry after it is still counted.
    EXPECT_EQ(ipod.directory[2].type, IMAGE_UNKNOWN);
    EXPECT_EQ(ipod.directory[2].len, spec.images[2].len);
    // The listing numbers images from 1, so directory[2] appears as Image 3.
    EXPECT_NE(listing().find("Image 3:\n    Unknown - " + std::to_string(spec.images[2].len) + " bytes\n"),
              std::string::npos);
}

TEST_F(FirmwareDirectory, DamagedDirectoryPositionFailsTheSeekInsteadOfWrapping) {
    IpodImageSpec spec = testsupport::video_ipod_spec(64ull << 20);
    // The sum is 0x100000100. Cut to 32 bits it would be 0x100, a position inside the partition,
    // and the read would go on with the wrong bytes.
    spec.dir_field = 0xFFFFFF00;  // + 0x200 passes 32 bits
    spec.images.clear();
    Output o = read_dir(spec);
    EXPECT_EQ(o.result, -1);
    // The cause of the failed seek goes to stdout and the refusal to stderr, so both streams are
    // checked.
    EXPECT_EQ(o.out, " Seek error Value too large for defined data type\n");
    EXPECT_EQ(o.err, "[ERR]  Seek to diroffset (100000100) failed.\n");
    EXPECT_EQ(ipod.nimages, 0);
}

TEST_F(FirmwareDirectory, ListsTheImages) {
    IpodImageSpec spec = testsupport::video_ipod_spec(64ull << 20);
    spec.images.resize(2);
    // A length of 0x2800 (10240) with the entry at 0x2000 (8192) is listed as two parts: 8192
    // bytes of firmware and the remaining 2048 as the boot loader.
    spec.images[0].len = 0x2800;
    spec.images[0].entryOffset = 0x2000;
    spec.images[1].devOffset = 0x8000;
    spec.images[1].len = 1000;
    // Without this the builder's own sum would take the place of 0x1234, which the verbose row
    // below expects.
    spec.images[1].compute_chksum = false;
    spec.images[1].chksum = 0x1234;
    ASSERT_EQ(read_dir(spec).result, 0);
    const std::string body =
        "\nListing firmware partition contents:\n\n"
        "Image 1:\n"
        "    Main firmware - 8192 bytes\n"
        "    Third-party bootloader - 2048 bytes\n"
        "Image 2:\n"
        "    RSRC - 1000 bytes\n"
        "\n";
    EXPECT_EQ(listing(), body);

    // Verbose output puts the table in front of the same listing, so `body` is used again
    // unchanged.
    ipod.verbose = 1;
    char row0[200], row1[200];
    const image_entry& e0 = ipod.directory[0];
    const image_entry& e1 = ipod.directory[1];
    std::snprintf(row0, sizeof(row0), "0 - OSOS 0x%08x 0x00004000 0x00002800 0x%08x 0x00002000 0x%08x 0x0000b012 0x%08x 0x00006800\n",
                  e0.id, e0.addr, e0.chksum, e0.loadAddr);
    // The last column is rounded up to a multiple of 0x800: 0x8000 + 0x3e8 is 0x83e8 and shows as
    // 0x8800. For the first image 0x4000 + 0x2800 is 0x6800, already a multiple.
    std::snprintf(row1, sizeof(row1), "1 - RSRC 0x%08x 0x00008000 0x000003e8 0x%08x 0x00000000 0x00001234 0x%08x 0x%08x 0x00008800\n",
                  e1.id, e1.addr, e1.vers, e1.loadAddr);
    EXPECT_EQ(listing(), std::string("    Type         id  devOffset        len       addr entryOffset    chksum       vers   loadAddr   devOffset+len\n") +
                             row0 + row1 + body);

    ipod.verbose = 0;
    // An entry offset of 0 means no added boot loader, so the whole 10240 bytes count as main
    // firmware.
    ipod.directory[0].entryOffset = 0;
    // 80 is the exact length of the expected text; a change to the wording must change it too.
    EXPECT_EQ(listing().substr(0, 80), "\nListing firmware partition contents:\n\nImage 1:\n    Main firmware - 10240 bytes\n");
}

// An entry whose boot loader would begin past its length is listed without
// sizes, which would be nonsense (no negative or wrapped figures).
TEST_F(FirmwareDirectory, ADamagedEntryIsListedWithoutSizes) {
    IpodImageSpec spec = testsupport::video_ipod_spec(64ull << 20);
    spec.images.resize(1);
    spec.images[0].len = 0x2800;
    // 0x3000 (12288) is past the length 0x2800 (10240), so length minus offset would be -2048. The
    // directory read accepts the entry; it is the listing that notices.
    spec.images[0].entryOffset = 0x3000;
    ASSERT_EQ(read_dir(spec).result, 0);
    EXPECT_EQ(listing(),
              "\nListing firmware partition contents:\n\n"
              "Image 1:\n"
              "    Main firmware - damaged entry: its boot loader would begin at byte 12288, past its length of "
              "10240 bytes\n"
              "\n");
}

TEST(ModelTable, KeysNameTheModelsAndTheirLoaders) {
    // The key is the first image's version shifted right by eight bits, so version 0xB012 looks up
    // 0xB0.
    struct Case {
        uint32_t key;
        const char* name;
        int num;
        const char* code;
        int table_length;
    } cases[] = {
        {0x02, "3rd Generation", 7, "ip3g", 59432},
        {0x40, "1st Generation Mini", 9, "mini", 60560},
        {0x50, "4th Generation", 8, "ip4g", 60964},
        {0x60, "Photo/Color", 3, "ipco", 62032},
        {0x70, "2nd Generation Mini", 11, "mn2g", 60952},
        {0xB0, "Video (aka 5th Generation)", 5, "ipvd", 61996},
        {0xC0, "1st Generation Nano", 4, "nano", 61704},
    };
    for (const Case& c : cases) {
        ipod_device ipod;
        ASSERT_EQ(getmodel(&ipod, c.key), 0) << c.code;
        EXPECT_STREQ(ipod.model_name, c.name);
        EXPECT_EQ(ipod.model_num, c.num);
        EXPECT_STREQ(ipod.model_code, c.code);
        ASSERT_NE(ipod.loader_image, nullptr);
        // The length follows the image built in; the stand-ins have the table's lengths.
        builtin_loaders::Image built_in = builtin_loaders::for_model(c.code);
        // The pointers are compared, not the contents: the record must refer to the built-in image
        // itself.
        EXPECT_EQ(ipod.loader_image, built_in.data);
        EXPECT_EQ(ipod.loader_len, built_in.length);
        const char stand_in[] = "QUORBEL STAND-IN BOOT LOADER - NOT ARM CODE - model ";
        // The table's length is checked only for an image that begins with this text; another
        // image is held just to the length for_model reports. `sizeof - 1` leaves out the
        // terminating zero, and the four bytes that follow the text must be the model's code.
        if (std::memcmp(ipod.loader_image, stand_in, sizeof(stand_in) - 1) == 0) {
            EXPECT_EQ(ipod.loader_len, c.table_length) << c.code;
            EXPECT_EQ(std::memcmp(ipod.loader_image + sizeof(stand_in) - 1, c.code, 4), 0);
        }
    }
}

TEST(ModelTable, KeyWithoutARowClearsTheFields) {
    ipod_device ipod;
    // Fills the fields first, so that the empty values after the first failed lookup show that
    // getmodel cleared them.
    ASSERT_EQ(getmodel(&ipod, 0xB0), 0);
    // 0x1B0 ends in the same byte as the valid key 0xB0, so a lookup that cut the key to eight
    // bits would wrongly find the Video row.
    for (uint32_t key : {0x1B0u, 0x00u, 0xB1u}) {
        EXPECT_EQ(getmodel(&ipod, key), -1) << key;
        EXPECT_EQ(ipod.model_code, nullptr);
        EXPECT_EQ(ipod.loader_image, nullptr);
        EXPECT_EQ(ipod.model_num, 0);
        EXPECT_EQ(ipod.loader_len, 0);
    }
    EXPECT_EQ(0xB012u >> 8, 0xB0u);
}

TEST(ByteOrder, LittleEndianHelpers) {
    unsigned char bytes[4];
    int2le(0x12345678, bytes);
    EXPECT_EQ(bytes[0], 0x78);
    EXPECT_EQ(bytes[3], 0x12);
    EXPECT_EQ(le2int(bytes), 0x12345678u);
    // Bytes with the top bit set: if one were widened as a signed value, its ones would spill into
    // the higher bytes. le2ushort takes just the first two, which gives 0xFFFE.
    const unsigned char high[] = {0xFE, 0xFF, 0xFF, 0xFF};
    EXPECT_EQ(le2int(high), 0xFFFFFFFEu);
    EXPECT_EQ(le2ushort(high), 0xFFFEu);
}

}  // namespace
