// The format library's boundary cases: byte order, sector zero, the firmware
// directory's reach and its contradictions, the boot loader's placement and
// the move plan, the model table and the .ipod header.
#include <cstring>
#include <vector>

#include <gtest/gtest.h>

#include "formats/byte_order.h"
#include "formats/firmware_directory.h"
#include "formats/ipod_file.h"
#include "formats/loader_placement.h"
#include "formats/model_table.h"
#include "formats/move_journal.h"
#include "formats/partition_table.h"

namespace {

using formats::firmware::Extent;

TEST(ByteOrder, LoadsAndStoresEachOrder) {
    const uint8_t bytes[] = {0x01, 0x02, 0x03, 0xF4};
    EXPECT_EQ(formats::load_le16(bytes), 0x0201);
    EXPECT_EQ(formats::load_le32(bytes), 0xF4030201u);
    EXPECT_EQ(formats::load_be32(bytes), 0x010203F4u);

    uint8_t out[4] = {};
    formats::store_le32(0xF4030201u, out);
    EXPECT_EQ(std::memcmp(out, bytes, 4), 0);
    formats::store_be32(0x010203F4u, out);
    EXPECT_EQ(std::memcmp(out, bytes, 4), 0);
    formats::store_le16(0xBEEF, out);
    EXPECT_EQ(out[0], 0xEF);
    EXPECT_EQ(out[1], 0xBE);
}

TEST(PartitionTable, MarksSignatureAndEntries) {
    struct Case {
        const char* name;
        bool short_mark, long_mark, is_ipod;
    } cases[] = {
        {"short mark only", true, false, true},
        {"long mark only", false, true, true},
        {"both", true, true, true},
        {"neither", false, false, false},
    };
    for (const Case& c : cases) {
        std::vector<uint8_t> sector(512, 0);
        if (c.long_mark) std::memcpy(&sector[0x40], formats::mbr::kLongMark, formats::mbr::kLongMarkLength);
        if (c.short_mark) std::memcpy(&sector[0x47], "iPod", 4);  // over the long mark's "Appl"
        EXPECT_EQ(formats::mbr::has_ipod_mark(sector.data()), c.is_ipod) << c.name;
    }

    std::vector<uint8_t> sector(512, 0);
    EXPECT_FALSE(formats::mbr::has_signature(sector.data()));
    sector[0x1FE] = 0x55, sector[0x1FF] = 0xAA;
    EXPECT_TRUE(formats::mbr::has_signature(sector.data()));
    // Entry 2 (index 1) at 0x1CE: type, then first sector and count, little-endian.
    sector[0x1CE + 4] = 0x0B;
    formats::store_le32(48195, &sector[0x1CE + 8]);
    formats::store_le32(0xFFFFFFFF, &sector[0x1CE + 12]);
    const formats::mbr::Entry entry = formats::mbr::read_entry(sector.data(), 1);
    EXPECT_EQ(entry.type, 0x0B);
    EXPECT_EQ(entry.first_sector, 48195u);
    EXPECT_EQ(entry.sector_count, 0xFFFFFFFFu);
}

TEST(PartitionTable, AppleMapEntries) {
    std::vector<uint8_t> block(512, 0);
    block[0] = 'P', block[1] = 'M';
    formats::store_be32(3, &block[4]);
    formats::store_be32(0x10, &block[8]);
    formats::store_be32(0x2000, &block[12]);
    const formats::apm::MapEntry entry = formats::apm::read_map_entry(block.data());
    EXPECT_EQ(entry.entry_count, 3u);
    EXPECT_EQ(entry.start, 0x10u);
    EXPECT_EQ(entry.size, 0x2000u);

    struct Case {
        const char* stored;
        const char* wanted;
        bool equal;
    } names[] = {
        {"Apple_HFS", "Apple_HFS", true},
        {"Apple_HFSX", "Apple_HFS", false},  // the terminator is compared too
        {"Apple_MDFW", "Apple_MDFW", true},
        {"Apple_MDF", "Apple_MDFW", false},
    };
    for (const Case& c : names) {
        std::memset(&block[0x30], 0, 32);
        std::memcpy(&block[0x30], c.stored, std::strlen(c.stored));
        EXPECT_EQ(formats::apm::type_name_is(block.data(), c.wanted), c.equal) << c.stored;
    }

    // The block size's high byte, shifted right by one, in 512-byte units.
    std::vector<uint8_t> map(512, 0);
    map[2] = 0x08;  // 2048-byte blocks
    EXPECT_EQ(formats::apm::block_units(map.data()), 4u);
    EXPECT_EQ(formats::apm::entry_position(2, 4), 4096u);
}

// Where the directory lies and how far its window reaches: every sector the
// ten entries touch, so that no listed image is missed.
TEST(FirmwareDirectory, TheWindowCoversEverySectorItTouches) {
    struct Case {
        uint64_t diroffset, sector_size;
        int entries;
        uint64_t position, bytes, first_entry;
    } cases[] = {
        {0x4200, 2048, 10, 0x4000, 2048, 0x200},
        {0x4200, 512, 10, 0x4200, 512, 0},
        {0x4000 + 2048 - 400, 2048, 10, 0x4000, 2048, 1648},  // ends on the sector's last byte
        {0x4000 + 2048 - 399, 2048, 10, 0x4000, 4096, 1649},  // one byte into the next sector
        {0x4180, 512, 10, 0x4000, 1024, 0x180},
        {0x4180, 512, 3, 0x4000, 512, 0x180},  // three entries end at byte 504 of the sector
        {0x4180, 512, 4, 0x4000, 1024, 0x180},
        {0x4180, 512, 0, 0x4000, 512, 0x180},  // at least the sector of entry 0
        {0x1000000200ull, 4096, 10, 0x1000000000ull, 4096, 0x200},  // past 32 bits, no wrap
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.diroffset << " / " << std::dec << c.sector_size << " / "
                                        << c.entries);
        const formats::firmware::Span span =
            formats::firmware::directory_span(c.diroffset, c.sector_size, c.entries);
        EXPECT_EQ(span.position, c.position);
        EXPECT_EQ(span.bytes, c.bytes);
        EXPECT_EQ(span.first_entry, c.first_entry);
    }
    EXPECT_EQ(formats::firmware::directory_window(0x4780, 2048).bytes, 4096u);
}

TEST(FirmwareDirectory, HeaderFields) {
    std::vector<uint8_t> sector(512, 0);
    std::memcpy(&sector[0], "{{~~", 4);
    std::memcpy(&sector[0x100], "]ih[", 4);
    formats::store_le32(0xFFFFFF00, &sector[0x104]);
    formats::store_le16(3, &sector[0x10A]);
    formats::firmware::Header header = formats::firmware::read_header(sector.data());
    EXPECT_TRUE(header.has_banner);
    EXPECT_TRUE(header.has_tag);
    EXPECT_EQ(header.format_version, 3);
    EXPECT_EQ(header.diroffset, 0x100000100ull);  // the bias added in 64 bits
    sector[3] = 'x';
    EXPECT_FALSE(formats::firmware::read_header(sector.data()).has_banner);
}

// A run of entries from `first`, with `tags` giving each slot's first bytes.
std::vector<uint8_t> slots(size_t size, size_t first, const std::vector<const char*>& tags) {
    std::vector<uint8_t> bytes(size, 0);
    for (size_t i = 0; i < tags.size(); i++) {
        size_t at = first + 40 * i;
        if (at + 40 > size) break;
        std::memcpy(&bytes[at], tags[i], 4);
        std::memcpy(&bytes[at + 4], "soso", 4);
        formats::store_le32(static_cast<uint32_t>(i + 1), &bytes[at + 0x0C]);
    }
    return bytes;
}

TEST(FirmwareDirectory, TheRunOfEntriesEnds) {
    const std::vector<const char*> eleven(11, "!ATA");
    struct Case {
        const char* name;
        size_t size, first;
        std::vector<const char*> tags;
        int count;
    } cases[] = {
        {"ten at most", 4096, 0, eleven, 10},
        {"at the first slot without the tag", 2048, 0x200, {"!ATA", "!ATA", "ATA!", "!ATA"}, 2},
        {"none", 2048, 0, {"xATA"}, 0},
        {"across a sector boundary when both sectors were read", 4096, 1900, eleven, 10},
        {"at the end of what was read", 2048, 1900, eleven, 3},
    };
    for (const Case& c : cases) {
        std::vector<uint8_t> bytes = slots(c.size, c.first, c.tags);
        formats::firmware::Entry entries[formats::firmware::kMaxEntries];
        int count = formats::firmware::decode_directory(bytes.data(), bytes.size(), c.first, entries);
        EXPECT_EQ(count, c.count) << c.name;
        for (int i = 0; i < count; i++) EXPECT_EQ(entries[i].devOffset, static_cast<uint32_t>(i + 1)) << c.name;
    }
}

TEST(FirmwareDirectory, EntryFieldsAndTypes) {
    std::vector<uint8_t> slot(40, 0);
    std::memcpy(&slot[0], "!ATA", 4);
    std::memcpy(&slot[4], "crsr", 4);
    const uint32_t values[] = {1, 0x4800, 900000, 0x10000000, 0xDC000, 0xABCDEF01, 0xB012, 0xFFFFFFFF};
    for (int i = 0; i < 8; i++) formats::store_le32(values[i], &slot[8 + 4 * i]);
    const formats::firmware::Entry e = formats::firmware::decode_entry(slot.data());
    EXPECT_EQ(e.type, formats::firmware::rsrc);
    const uint32_t decoded[] = {e.id, e.devOffset, e.len, e.addr, e.entryOffset, e.chksum, e.vers, e.loadAddr};
    for (int i = 0; i < 8; i++) EXPECT_EQ(decoded[i], values[i]) << i;

    struct Tag {
        const char* tag;
        int type;
    } tags[] = {{"soso", 0}, {"crsr", 1}, {"dpua", 2}, {"ebih", 3}, {"OSOS", 4}, {"abcd", 4}};
    for (const Tag& t : tags)
        EXPECT_EQ(formats::firmware::image_type_of_tag(reinterpret_cast<const uint8_t*>(t.tag)), t.type) << t.tag;

    EXPECT_EQ(formats::firmware::image_base(2, 2, 2048), 0u);
    EXPECT_EQ(formats::firmware::image_base(2, 1, 2048), 2048u);
    EXPECT_EQ(formats::firmware::image_base(3, 4, 512), 512u);
}

// Directories whose entries contradict each other, and the near misses that
// do not.  Images count from partition byte 0x800 (image_base); the directory
// sits at 0x4200.
TEST(FirmwareDirectory, ContradictionsAreFoundWithAReason) {
    const uint64_t base = 0x800, diroffset = 0x4200;
    const Extent main{0x4000, 0x9000, 0}, second{0xE000, 0x3000, 0}, third{0x11000, 0x1000, 0};
    struct Case {
        const char* name;
        std::vector<Extent> images;
        const char* reason;  // "" when the directory agrees
    } cases[] = {
        {"a sound directory", {main, second, third}, ""},
        {"one image", {main}, ""},
        {"images that touch", {main, {0xD000, 0x3000, 0}, {0x10000, 0x1000, 0}}, ""},
        {"a boot loader of 0 bytes", {{0x4000, 0x9000, 0x9000}, second}, ""},
        {"an empty image behind another", {main, {0x5000, 0, 0}}, ""},
        {"no image", {}, "it lists no image"},
        {"an empty image 0", {{0x4000, 0, 0}, second}, "image 1, the main firmware, is empty (0 bytes)"},
        {"a boot loader past image 0's end",
         {{0x4000, 0x9000, 0x9001}, second},
         "image 1's boot loader would begin at byte 36865, past the image's length of 36864 bytes"},
        {"a boot loader past a later image's end",
         {main, second, {0x11000, 0x1000, 0x2000}},
         "image 3's boot loader would begin at byte 8192, past the image's length of 4096 bytes"},
        {"images overlapping by one byte",
         {main, {0xE000, 0x3001, 0}, third},
         "image 2 (partition bytes 0xe800 to 0x11801) and image 3 (partition bytes 0x11800 to 0x12800) overlap"},
        {"a later image inside image 0",
         {main, {0x5000, 0x100, 0}},
         "image 1 (partition bytes 0x4800 to 0xd800) and image 2 (partition bytes 0x5800 to 0x5900) overlap"},
        {"an image ending where the directory begins", {{0x3000, 0xA00, 0}, second}, ""},
        {"an image reaching into the directory",
         {{0x3000, 0xA01, 0}, second},
         "image 1 (partition bytes 0x3800 to 0x4201) overlaps the directory (partition bytes 0x4200 to 0x4250)"},
        {"an image past 4 GiB does not wrap onto another",
         {main, {0xFFFFF000, 0x2000, 0}},
         ""},
    };
    for (const Case& c : cases) {
        const formats::firmware::Verdict verdict = formats::firmware::check_directory(
            c.images.data(), static_cast<int>(c.images.size()), base, diroffset);
        EXPECT_EQ(verdict.reason, c.reason) << c.name;
        EXPECT_EQ(verdict.ok(), *c.reason == '\0') << c.name;
    }
}

// The boot loader's place behind the firmware and the shift of the images
// behind it, on the 5.5G's 2048-byte sectors with the built-in Video loader.
TEST(LoaderPlacement, FirmwareLengthAlignmentAndShift) {
    const uint64_t kLoader = 61996;
    struct Case {
        const char* name;
        std::vector<Extent> images;
        uint64_t loader;
        uint64_t firmware, aligned_loader, written, new_len, shift;
    } cases[] = {
        {"no later image", {{0x4800, 900000, 0}}, kLoader, 0xDC000, 0xF800, 0xEB800, 0xEB22C, 0},
        {"image 2 in the way", {{0x4800, 900000, 0}, {0xE0000, 0x1000, 0}}, kLoader, 0xDC000, 0xF800, 0xEB800,
         0xEB22C, 0x10000},
        {"image 2 just clear", {{0x4800, 900000, 0}, {0xF0000, 0x1000, 0}}, kLoader, 0xDC000, 0xF800, 0xEB800,
         0xEB22C, 0},
        {"image 2 one sector short", {{0x4800, 900000, 0}, {0xEF800, 0x1000, 0}}, kLoader, 0xDC000, 0xF800,
         0xEB800, 0xEB22C, 0x800},
        {"a present boot loader is replaced behind its firmware", {{0x4800, 0xEB22C, 0xDC000}}, 100, 0xDC000, 0x800,
         0xDC800, 0xDC064, 0},
        {"a boot loader of 0 bytes", {{0x4800, 2048, 0}}, 0, 2048, 0, 2048, 2048, 0},
        // An image in front of the main firmware is not in its way.
        {"an image 2 before image 0 stays where it is", {{0x10000, 0x800, 0}, {0x800, 0x800, 0}}, 0x800, 0x800,
         0x800, 0x1000, 0x1000, 0},
        // The nearest image behind the main firmware decides, whatever its place in the directory.
        {"image 3 in the way, image 2 far behind", {{0x4800, 900000, 0}, {0x200000, 0x1000, 0}, {0xE0000, 0x1000, 0}},
         kLoader, 0xDC000, 0xF800, 0xEB800, 0xEB22C, 0x10000},
    };
    for (const Case& c : cases) {
        const formats::loader::Placement p =
            formats::loader::place_loader(c.images.data(), static_cast<int>(c.images.size()), 2048, c.loader);
        EXPECT_EQ(p.firmware, c.firmware) << c.name;
        EXPECT_EQ(p.loader, c.loader) << c.name;
        EXPECT_EQ(p.aligned_loader, c.aligned_loader) << c.name;
        EXPECT_EQ(p.written, c.written) << c.name;
        EXPECT_EQ(p.new_len, c.new_len) << c.name;
        EXPECT_EQ(p.shift, c.shift) << c.name;
    }
}

TEST(LoaderPlacement, TheBufferLimitIsInclusive) {
    const uint64_t buffer = formats::loader::kTransferBufferSize;
    const Extent at_limit{0, static_cast<uint32_t>(buffer - 2048), 0};
    EXPECT_TRUE(formats::loader::place_loader(&at_limit, 1, 2048, 2048).fits_buffer());
    EXPECT_FALSE(formats::loader::place_loader(&at_limit, 1, 2048, 2049).fits_buffer());
    // A length near 4 GiB aligns up without wrapping to 0.
    const Extent huge{0, 0xFFFFFFFF, 0};
    EXPECT_EQ(formats::loader::place_loader(&huge, 1, 2048, 0).firmware, 0x100000000ull);
}

TEST(LoaderPlacement, MovePlanAndChunks) {
    const std::vector<Extent> images = {{0x4800, 900000, 0}, {0xE0000, 0x1000, 0}, {0xE1000, 0x10, 0}};
    const formats::loader::MovePlan plan = formats::loader::plan_move(images.data(), 3, 0x800, 2048, 0x10000);
    EXPECT_EQ(plan.src_start, 0xE0800u);
    EXPECT_EQ(plan.src_end, 0xE2000u);  // the last image's end, aligned up
    EXPECT_EQ(plan.bytes(), 0x1800u);

    struct Chunks {
        uint64_t bytes, shift, chunk, count;
    } chunks[] = {
        {0x1800, 0x10000, 0x10000, 1},
        {0x1800, 0x800, 0x800, 3},      // never longer than the shift
        {0x1801, 0x800, 0x800, 4},
        {20 << 20, 16 << 20, 8 << 20, 3},  // never longer than the buffer
        {0x1800, 0, 0, 0},
    };
    for (const Chunks& c : chunks) {
        formats::loader::MovePlan p{0x1000, 0x1000 + c.bytes, c.shift};
        EXPECT_EQ(formats::loader::move_chunk_size(c.shift), c.chunk);
        EXPECT_EQ(formats::loader::move_chunk_count(p), c.count) << c.bytes << " by " << c.shift;
    }

    // After the move, the furthest image ends shift bytes further on, and
    // the move's record needs the sector beyond; the directory's end counts
    // when nothing lies beyond it.
    const formats::loader::Placement placement = formats::loader::place_loader(images.data(), 3, 2048, 61996);
    EXPECT_EQ(formats::loader::end_after_placement(images.data(), 3, 0x800, 2048, 0x4250, placement),
              0x800 + 0xE1000 + 0x800 + placement.shift + 2048);
    const Extent alone{0x100, 0x10, 0};
    const formats::loader::Placement small = formats::loader::place_loader(&alone, 1, 2048, 0);
    EXPECT_EQ(formats::loader::end_after_placement(&alone, 1, 0x800, 2048, 0x4250, small), 0x4250u);
}

// The region covers every image behind the main firmware, whatever order the
// directory lists them in, and nothing in front of it.
TEST(LoaderPlacement, TheMoveCoversEveryImageBehindTheMainFirmware) {
    struct Case {
        const char* name;
        std::vector<Extent> images;
        uint64_t src_start, src_end;
        uint32_t moved;
    } cases[] = {
        {"in disk order", {{0x4800, 0x1000, 0}, {0x10000, 0x800, 0}, {0x20000, 0x10, 0}}, 0x10800, 0x21000, 0b110},
        {"the last listed is not the furthest",
         {{0x4800, 0x1000, 0}, {0x10000, 0x800, 0}, {0x40000, 0x10, 0}, {0x20000, 0x800, 0}}, 0x10800, 0x41000,
         0b1110},
        {"the first listed is not the nearest", {{0x4800, 0x1000, 0}, {0x30000, 0x800, 0}, {0x10000, 0x800, 0}},
         0x10800, 0x31000, 0b110},
        {"one in front of the main firmware stays",
         {{0x4800, 0x1000, 0}, {0x10000, 0x800, 0}, {0x1000, 0x800, 0}}, 0x10800, 0x11000, 0b010},
    };
    for (const Case& c : cases) {
        const int count = static_cast<int>(c.images.size());
        const formats::loader::MovePlan plan = formats::loader::plan_move(c.images.data(), count, 0x800, 2048, 0x800);
        EXPECT_EQ(plan.src_start, c.src_start) << c.name;
        EXPECT_EQ(plan.src_end, c.src_end) << c.name;
        EXPECT_EQ(formats::loader::entries_behind_main(c.images.data(), count), c.moved) << c.name;
    }
}

// The move record and the chunk description come back as written; a changed
// byte, another tag or an empty sector is no record.  A record of the earlier
// layout (no landed chunk's digest) still reads, and says so.
TEST(MoveJournal, RecordsRoundTripAndRefuseDamage) {
    const formats::loader::MoveRecord record{0x1111, 0xE1000, 0x13A000, 0xF800,     0x800000, 0x14A000, 0x2F000,
                                             0x4000, 0x800,   0xABCDEF, 0x123456, 0b1110,   0x5A5A5A};
    std::vector<uint8_t> sector(2048, 0);
    formats::loader::encode_move_record(record, sector.data());
    const auto back = formats::loader::decode_move_record(sector.data());
    ASSERT_TRUE(back.has_value());
    EXPECT_TRUE(*back == record);
    EXPECT_TRUE(back->proves_landing);
    EXPECT_FALSE(formats::loader::decode_journal_chunk(sector.data()).has_value()) << "a record is no chunk";
    for (size_t at : {size_t{0}, size_t{8}, size_t{60}, size_t{104}, size_t{110}, size_t{114}}) {
        std::vector<uint8_t> damaged = sector;
        damaged[at] ^= 1;
        EXPECT_FALSE(formats::loader::decode_move_record(damaged.data()).has_value()) << "byte " << at;
    }
    EXPECT_FALSE(formats::loader::decode_move_record(std::vector<uint8_t>(2048, 0).data()).has_value());

    std::vector<uint8_t> earlier(2048, 0);
    formats::loader::encode_earlier_move_record(record, earlier.data());
    EXPECT_NE(earlier, sector);
    const auto earlier_back = formats::loader::decode_move_record(earlier.data());
    ASSERT_TRUE(earlier_back.has_value());
    formats::loader::MoveRecord expected = record;
    expected.landed = 0;
    expected.proves_landing = false;
    EXPECT_TRUE(*earlier_back == expected);
    earlier[100] ^= 1;
    EXPECT_FALSE(formats::loader::decode_move_record(earlier.data()).has_value());

    const formats::loader::JournalChunk chunk{0x1111, 0xE1000, 0x13A000, 0xF800, 0x2F000, 0x800000, 0x77};
    formats::loader::encode_journal_chunk(chunk, sector.data());
    const auto chunk_back = formats::loader::decode_journal_chunk(sector.data());
    ASSERT_TRUE(chunk_back.has_value());
    EXPECT_EQ(std::memcmp(&*chunk_back, &chunk, sizeof chunk), 0);
    EXPECT_FALSE(formats::loader::decode_move_record(sector.data()).has_value()) << "a chunk is no record";
    // A move's identity changes with its plan and with the directory it starts from.
    const formats::loader::MovePlan plan{0xE1000, 0x13A000, 0xF800};
    EXPECT_NE(formats::loader::move_identity(plan, 1), formats::loader::move_identity(plan, 2));
    EXPECT_NE(formats::loader::move_identity(plan, 1),
              formats::loader::move_identity({0xE1000, 0x13A000, 0x10000}, 1));
}

// Both programs take a record as one of a directory only within these
// bounds: whole sectors, at most two, in front of the record's own sector.
TEST(MoveJournal, ARecordNamesDirectorySectorsOnlyInFrontOfItsOwnSector) {
    constexpr uint64_t kSector = 2048, kPartition = 16 * kSector;  // the record's sector at 15 * kSector
    struct Case {
        uint64_t position, bytes;
        bool names;
    } cases[] = {
        {0, kSector, true},
        {14 * kSector, kSector, true},
        {13 * kSector, 2 * kSector, true},
        {0, 0, false},                      // no sectors
        {0, 3 * kSector, false},            // more than the window spans
        {0, kSector + 512, false},          // not whole sectors
        {512, kSector, false},              // not on a sector
        {15 * kSector, kSector, false},     // the record's own sector
        {14 * kSector, 2 * kSector, false}, // into the record's sector
        {~uint64_t{0} - kSector + 1, kSector, false},
    };
    for (const Case& c : cases) {
        formats::loader::MoveRecord record{};
        record.directory_position = c.position;
        record.directory_bytes = c.bytes;
        EXPECT_EQ(formats::loader::names_directory_sectors(record, kPartition, kSector), c.names)
            << c.position << " " << c.bytes;
    }
}

TEST(ModelTable, KeysAreTheWholeShiftedVersion) {
    struct Case {
        uint32_t vers;
        const char* code;
        int num;
    } cases[] = {
        {0xB012, "ipvd", 5}, {0x0200, "ip3g", 7}, {0xC0FF, "nano", 4}, {0x1B000, nullptr, 0}, {0x0300, nullptr, 0},
    };
    for (const Case& c : cases) {
        const formats::Model* model = formats::find_model(formats::model_key(c.vers));
        if (!c.code) {
            EXPECT_EQ(model, nullptr) << std::hex << c.vers;
            continue;
        }
        ASSERT_NE(model, nullptr) << std::hex << c.vers;
        EXPECT_STREQ(model->code, c.code);
        EXPECT_EQ(model->num, c.num);
    }
    EXPECT_STREQ(formats::find_model(formats::kVideoModelKey)->name, "Video (aka 5th Generation)");
}

TEST(IpodFile, HeaderChecksumAndModelCode) {
    const uint8_t payload[] = {1, 2, 3};
    uint8_t header[8];
    formats::ipod_file::write_header(formats::ipod_file::payload_checksum(5, payload, 3), "ipvd", header);
    const uint8_t expected[] = {0x00, 0x00, 0x00, 0x0B, 'i', 'p', 'v', 'd'};
    EXPECT_EQ(std::memcmp(header, expected, 8), 0);
    EXPECT_EQ(formats::ipod_file::header_checksum(header), 11u);
    EXPECT_TRUE(formats::ipod_file::model_code_is(header, "ipvd"));
    EXPECT_FALSE(formats::ipod_file::model_code_is(header, "ipco"));
    // The sum wraps modulo 2^32.
    const uint8_t ff[] = {0xFF};
    EXPECT_EQ(formats::ipod_file::payload_checksum(0xFFFFFF01u, ff, 1), 0u);
    formats::ipod_file::write_header(0, nullptr, header);  // no model: zero bytes
    EXPECT_EQ(header[4] | header[5] | header[6] | header[7], 0);
}

}  // namespace
