// Boot-loader insertion and removal on iPod images: the worked example with
// and without the image move, the .ipod and .bin files, a second insertion,
// removal, moves of more than one buffer, and the refusals that keep every
// write inside partition 0.  After each action the disk's bytes are read back,
// inside and outside what the action owns.
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "formats/move_journal.h"
#include "platform/test_hooks/fault_plan.h"
#include "tests/patcher/bootloader_fixture.h"
#include "tests/support/loop_device.h"

namespace {

using namespace writer_test;

constexpr uint32_t kVideoLoaderLength = 61996;  // the Video model's built-in loader
constexpr uint64_t kF = 0xDC000, kA = 0xF800;   // 900000 aligned up; 61996 aligned up
constexpr uint64_t kDirSector = 0x4000;         // directory sector, from the partition start

// A firmware partition of 48 MiB whose images 2..4 span more than two
// buffers (9, 9 and 1/16 MiB), from image1 on; image 0 at image0.
IpodImageSpec images_over_the_buffer(uint32_t image0, uint32_t image1) {
    IpodImageSpec spec = video_spec(900000, image1);
    spec.partitions = {{63, 2 * kFwSectors, 0x00, "Apple_MDFW"}, {63 + 2 * kFwSectors, kDataSectors, 0x0B, "Apple_HFS"}};
    spec.total_bytes = uint64_t{63 + 2 * kFwSectors + kDataSectors} * spec.sector_size;
    spec.images[0].devOffset = image0;
    spec.images[1].len = 0x900000;
    spec.images[2].devOffset = image1 + 0x900000;
    spec.images[2].len = 0x900000;
    spec.images[3].devOffset = spec.images[2].devOffset + 0x900000;
    spec.images[3].len = 0x10000;
    return spec;
}

class Bootloader : public WriterFixture {
protected:
    Region dir_sector() const { return {layout.fw_start + kDirSector, 2048}; }
    // The partition's last sector, where a move keeps its record.
    Region record_sector() const { return {layout.fw_start + uint64_t{kFwSectors - 1} * 2048, 2048}; }
    std::vector<uint8_t> builtin_loader() const {
        return std::vector<uint8_t>(ipod.loader_image, ipod.loader_image + ipod.loader_len);
    }
    bool has_video_loader_length() const { return ipod.loader_len == static_cast<int>(kVideoLoaderLength); }
    // Reopens the disk as a new run of the tool would: the directory is read afresh.
    void reopen() {
        ipod_close(&ipod.disk);
        open_as_main(image + "@2048");
    }
    // On a fresh disk of `spec`, an insertion of `file` that the fault plan
    // cuts short, then the same insertion run again on the disk it left, as
    // the tool runs it: an unfinished move is finished first.
    // `between` may change the disk the cut left before the rerun.
    Output cut_and_rerun(const IpodImageSpec& spec, const std::string& file, const std::string& plan,
                         const std::function<void()>& between = {}) {
        build(spec);
        EXPECT_TRUE(platform::set_fault_plan(plan));
        Output cut = capture([&] { return add_bootloader(&ipod, file.c_str(), BIN_FILE); });
        platform::clear_fault_plan();
        EXPECT_EQ(cut.result, -1) << cut.err;
        if (between) between();
        reopen();
        return capture([&] {
            if (finish_interrupted_move(&ipod) < 0) return -1;  // as the tool does before any writing action
            return add_bootloader(&ipod, file.c_str(), BIN_FILE);
        });
    }
    // The image written at entry 0 is the firmware as it stood, the loader and a zero fill.
    void expect_image(const std::vector<uint8_t>& firmware, const std::vector<uint8_t>& loader, uint64_t aligned) {
        std::vector<uint8_t> expected = firmware;
        expected.insert(expected.end(), loader.begin(), loader.end());
        expected.resize(firmware.size() + aligned, 0);
        EXPECT_TRUE(disk(image_position(0), expected.size()) == expected) << "image 0 differs";
    }
    void expect_entry0(uint32_t len, uint32_t entry_offset, uint32_t chksum, uint32_t load_addr) {
        EXPECT_EQ(entry(0, kLen), len);
        EXPECT_EQ(entry(0, kEntryOffset), entry_offset);
        EXPECT_EQ(entry(0, kChksum), chksum);
        EXPECT_EQ(entry(0, kLoadAddr), load_addr);
        EXPECT_EQ(entry(0, kDevOffset), ipod.directory[0].devOffset);
    }
};

// Format 3, 2048-byte sectors, image 0 at 0x4800 of 900000 bytes, the built-in
// 61996-byte loader; image 1 at 0xF0000 or beyond leaves room, nothing moves.
TEST_F(Bootloader, WorkedExampleWithoutMove) {
    for (uint32_t image1 : {0xF0000u, 0x100000u}) {
        SCOPED_TRACE(image1);
        build(video_spec(900000, image1));
        if (!has_video_loader_length()) GTEST_SKIP() << "built with a Video loader of other length";
        std::vector<uint8_t> firmware = disk(image_position(0), kF);
        std::vector<uint8_t> sector_before = disk(dir_sector().offset, 2048);
        Region written{image_position(0), kF + kA};
        auto outside = digests_outside({written, dir_sector()});

        ipod.verbose = 1;
        Output o = capture([&] { return add_bootloader(&ipod, nullptr, BUILTIN_LOADER); });
        EXPECT_EQ(o.result, 0);
        expect_transcript("bootloader-builtin-verbose", o);

        expect_image(firmware, builtin_loader(), kA);
        expect_entry0(0xEB22C, 0xDC000, byte_sum(firmware) + byte_sum(builtin_loader()), 0xFFFFFFFF);
        // Only entry 0's len, entryOffset, chksum and loadAddr changed in the sector.
        std::vector<uint8_t> sector_after = disk(dir_sector().offset, 2048);
        for (size_t field : {kLen, kEntryOffset, kChksum, kLoadAddr})
            std::memcpy(&sector_after[0x200 + field], &sector_before[0x200 + field], 4);
        EXPECT_TRUE(sector_after == sector_before);
        EXPECT_EQ(digests_outside({written, dir_sector()}), outside);
    }
}

// Image 1 at 0xE0800, the first sector behind image 0: images 2..4 move
// forward by 0xF800, and so do their devOffsets.
TEST_F(Bootloader, WorkedExampleMovesLaterImages) {
    build(video_spec(900000, 0xE0800));
    if (!has_video_loader_length()) GTEST_SKIP() << "built with a Video loader of other length";
    uint64_t base = layout.fw_offset - layout.fw_start;
    uint64_t src_start = base + 0xE0800;
    uint64_t src_end = align_up(base + ipod.directory[3].devOffset + ipod.directory[3].len, 2048);
    ASSERT_EQ(src_start, 0xE1000u);
    ASSERT_EQ(src_end, 0x13A000u);
    std::string moved = testsupport::digest_of_range(image, layout.fw_start + src_start, src_end - src_start);
    std::vector<uint8_t> firmware = disk(image_position(0), kF);
    Region image_region{image_position(0), kF + kA};
    Region destination{layout.fw_start + src_start + 0xF800, src_end - src_start};
    auto outside = digests_outside({image_region, destination, dir_sector()});

    ipod.verbose = 1;
    Output o = capture([&] { return add_bootloader(&ipod, nullptr, BUILTIN_LOADER); });
    EXPECT_EQ(o.result, 0);
    // Chunks of at most the shift, highest first; the last holds the remainder.
    expect_transcript("bootloader-worked-example-verbose", o);

    EXPECT_EQ(testsupport::digest_of_range(image, destination.offset, destination.length), moved);
    expect_image(firmware, builtin_loader(), kA);
    expect_entry0(0xEB22C, 0xDC000, byte_sum(firmware) + byte_sum(builtin_loader()), 0xFFFFFFFF);
    for (int i = 1; i < 4; i++) EXPECT_EQ(entry(i, kDevOffset), ipod.directory[i].devOffset + 0xF800) << i;
    EXPECT_EQ(digests_outside({image_region, destination, dir_sector()}), outside);
}

// A region of more than 8 MiB moves in chunks of the shift, highest first;
// the last chunk holds the remainder and starts at src_start.  A chunk never
// reaches into its own source, so a move cut short never destroys bytes that
// are not at their new place yet.  A small shift over a long region moves in
// chunks of the buffer less a sector, each kept in free space first.
TEST_F(Bootloader, MoveLargerThanTheBufferGoesInChunksHighestFirst) {
    struct Case {
        const char* name;
        uint32_t image0, image1;  // devOffsets; images 2..4 lie back to back from image1
        uint64_t loader, shift, chunk;
    } cases[] = {
        // 299 chunks of the shift would be too many: chunks of the buffer less
        // the sector that describes each one's copy.
        {"a small shift: chunks through the copy", 0x4800, 0xE0800, kVideoLoaderLength, 0xF800, 0x7FF800},
        // A boot loader of 6 MiB: four chunks of the shift.
        {"a large shift: chunks of the shift", 0x4800, 0xE0800, 0x600000, 0x600000, 0x600000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        IpodImageSpec spec = images_over_the_buffer(c.image0, c.image1);
        build(spec);
        std::vector<uint8_t> loader(c.loader, 0x5A);
        std::string loader_file = write_file("loader.bin", loader);
        uint64_t src_start = 0x800 + c.image1, src_end = 0x800 + spec.images[3].devOffset + 0x10000;
        std::string moved = testsupport::digest_of_range(image, layout.fw_start + src_start, src_end - src_start);

        ipod.verbose = 1;
        Output o = capture([&] { return add_bootloader(&ipod, loader_file.c_str(), BIN_FILE); });
        ASSERT_EQ(o.result, 0) << o.err;
        char expected[512];
        std::snprintf(expected, sizeof expected, "[INFO] Need to move images 2-4 forward %08llx bytes\n",
                      (unsigned long long)c.shift);
        EXPECT_NE(o.err.find(expected), std::string::npos) << o.err;
        std::string copies;
        for (uint64_t end = src_end; end > src_start;) {
            uint64_t chunk = std::min<uint64_t>(end - src_start, c.chunk), from = end - chunk;
            std::snprintf(expected, sizeof expected, "[VERB] Copying %08llx bytes from %08llx to %08llx",
                          (unsigned long long)chunk, (unsigned long long)from, (unsigned long long)(from + c.shift));
            copies += expected;
            end = from;
        }
        std::string seen;
        for (size_t at = o.err.find("[VERB] Copying"); at != std::string::npos;
             at = o.err.find("[VERB] Copying", at + 1))
            seen += o.err.substr(at, o.err.find(" (absolute", at) - at);
        EXPECT_EQ(seen, copies);
        std::snprintf(expected, sizeof expected, "bytes from %08llx", (unsigned long long)src_start);
        EXPECT_EQ(seen.rfind(expected), seen.size() - std::strlen(expected) - 12);  // the last chunk
        EXPECT_EQ(testsupport::digest_of_range(image, layout.fw_start + src_start + c.shift, src_end - src_start),
                  moved);
        for (int i = 1; i < 4; i++)
            EXPECT_EQ(entry(i, kDevOffset), spec.images[i].devOffset + c.shift) << i;
    }
}

TEST_F(Bootloader, IpodFileWithMatchingCodeAndChecksumIsInserted) {
    build(video_spec());
    std::vector<uint8_t> payload = testsupport::image_pattern(3000, 77);
    std::string file = write_ipod_file("loader.ipod", payload, 5, "ipvd");
    std::vector<uint8_t> firmware = disk(image_position(0), kF);
    Output o = capture([&] { return add_bootloader(&ipod, file.c_str(), IPOD_FILE); });
    ASSERT_EQ(o.result, 0) << o.err;
    EXPECT_EQ(o.err, "[INFO] Checksum OK in " + file +
                         "\n[INFO] Reading original firmware...\n[INFO]  Wrote 905216 bytes to firmware partition\n");
    expect_image(firmware, payload, 4096);
    expect_entry0(kF + 3000, kF, byte_sum(firmware) + byte_sum(payload), 0xFFFFFFFF);
}

// Refusals of the boot-loader file: nothing is written.
TEST_F(Bootloader, FileRefusalsWriteNothing) {
    build(video_spec());
    std::vector<uint8_t> payload = testsupport::image_pattern(3000, 78);
    std::vector<uint8_t> damaged(8);
    testsupport::put_be32(damaged, 0, 5 + byte_sum(payload));
    std::copy_n("ipvd", 4, damaged.begin() + 4);
    damaged.insert(damaged.end(), payload.begin(), payload.end());
    damaged[100] ^= 1;
    const std::vector<RefusedInput> cases = {
        {write_ipod_file("photo.ipod", payload, 5, "ipco"), IPOD_FILE,
         "[ERR]  Model name in input file (ipco) doesn't match ipod model (ipvd)\n"},
        {write_file("damaged.ipod", damaged), IPOD_FILE,
         "[ERR]  Checksum in " + dir.file("damaged.ipod") + " failed check\n"},
        {write_ipod_file("seed.ipod", payload, 3, "ipvd"), IPOD_FILE,
         "[ERR]  Checksum in " + dir.file("seed.ipod") + " failed check\n"},
        {write_file("short.ipod", {0, 0, 0, 5, 'i'}), IPOD_FILE,
         "[ERR]  Failed to read header from " + dir.file("short.ipod") + "\n"},
        {dir.file("missing.bin"), BIN_FILE, "[ERR]  Couldn't open input file " + dir.file("missing.bin") + "\n"},
        // 0xDC000 of firmware and 0x724001 bytes aligned up pass the 8 MiB buffer.
        {write_file("huge.bin", std::vector<uint8_t>(0x800000 - kF + 1)), BIN_FILE,
         "[ERR]  Input file too big for buffer\n"},
        // Nothing to insert, or an input that is no file at all: a pipe and
        // /dev/zero would never end, /dev/null gives nothing.
        {write_ipod_file("header-only.ipod", {}, 5, "ipvd"), IPOD_FILE,
         "[ERR]  Input file " + dir.file("header-only.ipod") + " holds nothing behind its header: nothing to write\n"},
        {write_file("empty.bin", {}), BIN_FILE,
         "[ERR]  Input file " + dir.file("empty.bin") + " is empty: nothing to write\n"},
        {"/dev/null", BIN_FILE, "[ERR]  Input file /dev/null is not a regular file\n"},
        {"/dev/zero", IPOD_FILE, "[ERR]  Input file /dev/zero is not a regular file\n"},
        {make_fifo("loader.fifo"), BIN_FILE,
         "[ERR]  Input file " + dir.file("loader.fifo") + " is not a regular file\n"},
        {dir.path(), BIN_FILE, "[ERR]  Input file " + dir.path() + " is not a regular file\n"},
    };
    expect_inputs_refused(cases, [&](const char* file, int type) { return add_bootloader(&ipod, file, type); });
}

// A build's stand-in boot loaders are not ARM code: they go only onto disk
// images and loop devices.  No test may touch a real disk, so the drive's
// location is made to name a character device, which is neither; the decision
// looks at the location alone, and it refuses before anything is written.
TEST_F(Bootloader, StandInsGoOnlyOntoDiskImagesAndLoopDevices) {
    build(video_spec());
    const std::string mark = "QUORBEL STAND-IN FOR THE ARM BOOT LOADER - NOT ARM CODE\n";
    std::vector<uint8_t> standin(mark.begin(), mark.end());
    standin.resize(5000, 'x');
    std::string standin_file = write_file("standin.bin", standin);
    std::string real_file = write_file("real.bin", testsupport::image_pattern(5000, 9));
    bool builtin_is_standin = ipod.loader_image && std::string(reinterpret_cast<const char*>(ipod.loader_image), 16) ==
                                                       "QUORBEL STAND-IN";
    platform::DriveLocation image_drive = ipod.disk.drive;
    ipod.disk.drive.path = "/dev/null";
    std::string before = whole_disk_digest();
    struct Case {
        std::string file;
        int type;
        std::string option;
    } cases[] = {{"", BUILTIN_LOADER, "-DQUORBEL_LOADER_DIR="}, {standin_file, BIN_FILE, "-DQUORBEL_BOOTLOADER_BIN="}};
    for (const Case& c : cases) {
        if (c.type == BUILTIN_LOADER && !builtin_is_standin) continue;  // a build with the real images
        SCOPED_TRACE(c.type);
        Output o = capture([&] { return add_bootloader(&ipod, c.file.c_str(), c.type); });
        EXPECT_EQ(o.result, -1);
        EXPECT_NE(o.err.find(c.option), std::string::npos) << o.err;
        EXPECT_TRUE(o.err.ends_with("Nothing was written.\n")) << o.err;
    }
    EXPECT_EQ(whole_disk_digest(), before);

    // A real boot loader is not held back; on the image the stand-in goes in.
    Output real = capture([&] { return add_bootloader(&ipod, real_file.c_str(), BIN_FILE); });
    EXPECT_EQ(real.result, 0) << real.err;
    ipod.disk.drive = image_drive;
    Output onto_image = capture([&] { return add_bootloader(&ipod, standin_file.c_str(), BIN_FILE); });
    EXPECT_EQ(onto_image.result, 0) << onto_image.err;
}

// A file that delivers fewer bytes than its size (a sysfs file reports 4096)
// is refused, rather than inserting bytes that were never read.
TEST_F(Bootloader, ShortReadOfTheFileIsRefused) {
    const char* sysfs_file = "/sys/kernel/uevent_seqnum";
    if (testsupport::file_size(sysfs_file) != 4096) GTEST_SKIP() << sysfs_file << " does not report 4096 bytes";
    build(video_spec());
    std::string before = whole_disk_digest();
    Output o = capture([&] { return add_bootloader(&ipod, sysfs_file, BIN_FILE); });
    EXPECT_EQ(o.result, -1);
    EXPECT_EQ(o.err, "[ERR]  Couldn't read input file\n");
    EXPECT_EQ(whole_disk_digest(), before);
}

// Firmware plus loader may fill the buffer exactly, not one sector more.
TEST_F(Bootloader, FirmwareAndLoaderMayFillTheBufferExactly) {
    for (uint32_t loader_length : {0x10000u, 0x10001u}) {
        SCOPED_TRACE(loader_length);
        build(video_spec(0x7F0000, 0x900000));
        std::string file = write_file("loader.bin", std::vector<uint8_t>(loader_length, 0x11));
        std::string before = whole_disk_digest();
        Output o = capture([&] { return add_bootloader(&ipod, file.c_str(), BIN_FILE); });
        if (loader_length == 0x10000) {
            EXPECT_EQ(o.result, 0) << o.err;
            EXPECT_NE(o.err.find("Wrote 8388608 bytes"), std::string::npos);
            EXPECT_EQ(entry(0, kLen), 0x800000u);
        } else {
            EXPECT_EQ(o.result, -1);
            EXPECT_EQ(o.err, "[ERR]  Input file too big for buffer\n");
            EXPECT_EQ(whole_disk_digest(), before);
        }
    }
}

TEST_F(Bootloader, SecondInsertionKeepsEntryOffsetAndReplacesTheLoader) {
    build(video_spec());
    std::vector<uint8_t> first = testsupport::image_pattern(kVideoLoaderLength, 1);
    std::vector<uint8_t> second = testsupport::image_pattern(1000, 2);
    std::string first_file = write_file("first.bin", first), second_file = write_file("second.bin", second);
    std::vector<uint8_t> firmware = disk(image_position(0), kF);
    ASSERT_EQ(capture([&] { return add_bootloader(&ipod, first_file.c_str(), BIN_FILE); }).result, 0);
    reopen();
    Output o = capture([&] { return add_bootloader(&ipod, second_file.c_str(), BIN_FILE); });
    ASSERT_EQ(o.result, 0) << o.err;
    EXPECT_NE(o.err.find("[INFO]  Wrote 903168 bytes to firmware partition\n"), std::string::npos);
    expect_image(firmware, second, 2048);
    expect_entry0(kF + 1000, kF, byte_sum(firmware) + byte_sum(second), 0xFFFFFFFF);
    // The first loader's tail stays on the disk behind the new one.
    std::vector<uint8_t> tail(first.begin() + 2048, first.end());
    EXPECT_TRUE(disk(image_position(0) + kF + 2048, tail.size()) == tail);
}

TEST_F(Bootloader, RemovalShortensTheImageToTheAlignedFirmware) {
    build(video_spec(900000, 0xE0800));
    std::string file = write_file("loader.bin", testsupport::image_pattern(kVideoLoaderLength, 3));
    ASSERT_EQ(capture([&] { return add_bootloader(&ipod, file.c_str(), BIN_FILE); }).result, 0);
    reopen();
    uint32_t moved_offset = entry(1, kDevOffset);
    std::vector<uint8_t> firmware = disk(image_position(0), kF);
    auto outside = digests_outside({dir_sector()});

    Output o = capture([&] { return delete_bootloader(&ipod); });
    EXPECT_EQ(o.result, 0);
    expect_transcript("bootloader-delete", o);
    expect_entry0(kF, 0, byte_sum(firmware), 0xFFFFFFFF);
    EXPECT_EQ(entry(1, kDevOffset), moved_offset);  // moved images stay where they are
    EXPECT_EQ(digests_outside({dir_sector()}), outside);

    reopen();
    o = capture([&] { return delete_bootloader(&ipod); });
    EXPECT_EQ(o.result, -1);
    EXPECT_EQ(o.err, "[ERR]  No bootloader found.\n");
}

// A damaged directory or partition table never makes the tool write outside
// partition 0, nor wrap a length or position to a wrong place.
TEST_F(Bootloader, DamagedDirectoryIsRefusedBeforeAnythingIsWritten) {
    const uint32_t fw_bytes = kFwSectors * 2048;
    struct Case {
        const char* name;
        std::function<void(IpodImageSpec&)> damage;
        std::string err_start;
    } cases[] = {
        {"image 0 runs past partition 0",
         [&](IpodImageSpec& s) { s.images[0].devOffset = fw_bytes - 0x10000 - 2048, s.images[0].fill_bytes = false; },
         "[ERR]  Refusing to write the firmware image with the boot loader: "},
        {"image 0 beyond 4 GiB (wraps to the header in 32 bits)",
         [](IpodImageSpec& s) { s.images[0].devOffset = 0xFFFFF000, s.images[0].fill_bytes = false; },
         "[ERR]  Refusing to write the firmware image with the boot loader: "},
        {"moved images would leave partition 0",
         [&](IpodImageSpec& s) {
             s.images[3].len = fw_bytes - 2048 - s.images[3].devOffset - 0x8000;
             s.images[3].fill_bytes = false;
         },
         "[INFO] Moving images to create room for new firmware...\n[ERR]  Refusing to write the moved images: "},
        {"directory in the data partition", [&](IpodImageSpec& s) { s.dir_field = fw_bytes + 0x1000 - 0x200; },
         "[ERR]  Refusing to write the directory sector: "},
        {"image 0 over the directory",
         [](IpodImageSpec& s) { s.images[0].devOffset = 0x3000, s.images[0].fill_bytes = false; },
         "[ERR]  Refusing to write: the firmware directory contradicts itself (image 1 (partition bytes 0x3800 to "
         "0xdf3a0) overlaps the directory (partition bytes 0x4200 to 0x42a0)).\n"},
        {"image 0 alone with a len near 4 GiB (aligns to 0 in 32 bits)",
         [](IpodImageSpec& s) {
             s.images.resize(1);
             s.images[0].len = 0xFFFFFF00, s.images[0].fill_bytes = false, s.images[0].compute_chksum = false;
         },
         "[ERR]  Input file too big for buffer\n"},
        // Up to the partition's end would do for the images, but the last
        // sector keeps the move's record.
        {"moved images would reach the partition's last sector",
         [&](IpodImageSpec& s) {
             s.images[3].len = fw_bytes - 0x800 - s.images[3].devOffset - 0xF800;
             s.images[3].fill_bytes = false;
         },
         "[INFO] Moving images to create room for new firmware...\n[ERR]  Refusing to move images: they would reach "
         "the firmware partition's last sector, which keeps the record of the move.\n[ERR]  Image movement failed.\n"},
        {"moved devOffset would pass 32 bits",
         [](IpodImageSpec& s) { s.images[2].devOffset = 0xFFFF8000, s.images[2].fill_bytes = false; },
         "[INFO] Moving images to create room for new firmware...\n[ERR]  Refusing to move images: image 3 would start "
         "beyond 4 GiB.\n[ERR]  Image movement failed.\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        IpodImageSpec spec = video_spec(900000, 0xE0800);
        c.damage(spec);
        build(spec);
        std::string before = whole_disk_digest();
        std::string file = write_file("loader.bin", std::vector<uint8_t>(kVideoLoaderLength, 0x77));
        Output o = capture([&] { return add_bootloader(&ipod, file.c_str(), BIN_FILE); });
        EXPECT_EQ(o.result, -1);
        EXPECT_EQ(o.err.substr(0, c.err_start.size()), c.err_start) << o.err;
        EXPECT_EQ(whole_disk_digest(), before);
    }
}

// Removal reads the firmware through the buffer: an entryOffset beyond it is refused.
TEST_F(Bootloader, RemovalRefusesFirmwareLargerThanTheBuffer) {
    IpodImageSpec spec = video_spec(0x900100, 0xA00000);
    spec.images[0].entryOffset = 0x900000;
    build(spec);
    std::string before = whole_disk_digest();
    Output o = capture([&] { return delete_bootloader(&ipod); });
    EXPECT_EQ(o.result, -1);
    EXPECT_EQ(o.err,
              "[INFO] Reading firmware (9437184 bytes)\n"
              "[INFO] Padding read from 0x00900000 to 0x00900000 bytes\n"
              "[ERR]  Firmware image too big for buffer - 0x900000 bytes after padding, at most 0x800000\n");
    EXPECT_EQ(whole_disk_digest(), before);
}

// A failing or short seek, read or write at each step of an insertion with a
// move: the step's own message, -1, and nothing written outside the regions
// the insertion owns (what was done before the failure stays done).  The
// steps: the loader file (read 1), the region read at its old place (seek 1,
// read 2), six chunks (seeks 2-13, reads 3-8, writes 1-6), the moved entries
// (seeks 14-15, read 9, write 7), image 0 (seeks 16-17, read 10, write 8),
// entry 0 (seeks 18-19, read 11, write 9).
TEST_F(Bootloader, EveryFailingDiskStepIsReportedAndStaysInside) {
    const std::string io_error = "Input/output error\n", seek_error = " Seek error " + io_error;
    const std::string moving = "[INFO] Moving images to create room for new firmware...\n";
    const std::string failed_move = "[ERR]  Image movement failed.\n";
    const std::string reading = moving + "[INFO] Reading original firmware...\n";
    const std::string wrote = reading + "[INFO]  Wrote 964608 bytes to firmware partition\n";
    const FaultCase cases[] = {
        {"read:1", "", "[ERR]  Couldn't read input file\n"},
        {"read:1:short", "", "[ERR]  Couldn't read input file\n"},
        // The directory's sectors, read for the move's record.
        {"seek:1", seek_error, moving + "[ERR]  Seek failed\n" + failed_move},
        {"read:2", " Error reading from disk: " + io_error, moving + "[ERR]  Read failed\n: " + io_error + failed_move},
        // The record, before anything moves.
        {"seek:2", seek_error, moving + "[ERR]  Seek failed\n" + failed_move},
        {"write:1", " Error writing to disk: " + io_error, moving + "[ERR]  Write failed\n: " + io_error + failed_move},
        // The first chunk: read, written, its progress recorded.
        {"seek:3", seek_error, moving + "[ERR]  Seek failed\n" + failed_move},
        {"read:3", " Error reading from disk: " + io_error, moving + "[ERR]  Read failed\n: " + io_error + failed_move},
        {"read:3:short", "", moving + "[ERR]  Short read - requested 63488 bytes, received 30720\n" + failed_move},
        {"seek:4", seek_error, moving + "[ERR]  Seek failed\n" + failed_move},
        {"write:2:short", "", moving + "[ERR]  Short write - requested 63488 bytes, received 30720\n" + failed_move},
        {"write:3", " Error writing to disk: " + io_error, moving + "[ERR]  Write failed\n: " + io_error + failed_move},
        // The last chunk, the remainder.
        {"read:8:short", "", moving + "[ERR]  Short read - requested 47104 bytes, received 22528\n" + failed_move},
        {"write:12:short", "", moving + "[ERR]  Short write - requested 47104 bytes, received 22528\n" + failed_move},
        // The moved entries' new places, then the record cleared.
        {"seek:21", seek_error, moving + "[ERR]  Seek failed\n" + failed_move},
        {"read:9", " Error reading from disk: " + io_error, moving + "[ERR]  Directory read failed\n" + failed_move},
        {"seek:22", seek_error, moving + "[ERR]  Seek to 145408 failed\n" + failed_move},
        {"write:14", " Error writing to disk: " + io_error, moving + "[ERR]  Directory write failed\n" + failed_move},
        {"write:15", " Error writing to disk: " + io_error, moving + "[ERR]  Write failed\n: " + io_error + failed_move},
        // Image 0 with the boot loader, then entry 0.
        {"seek:24", seek_error, reading + "[ERR]  Seek failed\n"},
        {"read:10:short", "", reading + "[ERR]  Short read - requested 901120 bytes, received 450560\n"},
        {"seek:25", seek_error, reading + "[ERR]  Seek failed\n"},
        // Of image 0 only the boot loader and its fill are written: the
        // firmware in front of them stands as it was read.
        {"write:16:short", "", reading + "[ERR]  Short write - requested 63488 bytes, received 30720\n"},
        {"seek:26", seek_error, wrote + "[ERR]  Seek failed\n"},
        {"read:11", " Error reading from disk: " + io_error, wrote + "[ERR]  Directory read failed\n"},
        {"seek:27", seek_error, wrote + "[ERR]  Seek to 145408 failed\n"},
        {"write:17", " Error writing to disk: " + io_error, wrote + "[ERR]  Directory write failed\n"},
    };
    for (const FaultCase& c : cases) {
        SCOPED_TRACE(c.plan);
        build(video_spec(900000, 0xE0800));
        std::string file = write_file("loader.bin", std::vector<uint8_t>(kVideoLoaderLength, 0x42));
        std::vector<Region> owned = {{image_position(0), kF + kA}, {layout.fw_start + 0xF0800, 0x59000}, dir_sector(),
                                     record_sector()};
        expect_fault_reported(c, owned, [&] { return add_bootloader(&ipod, file.c_str(), BIN_FILE); });
    }
}

// An insertion cut short anywhere in or after its move leaves a disk that the
// next run finishes, ending in the disk an undisturbed run makes.  Cut inside
// the move, the move's record tells how many chunks stand at their new place;
// the rerun finishes the move from there before its own work, which then
// finds the images out of its way.  Cut after the record was written and
// before any progress, the rerun finishes the whole move from the region's
// end, as the record says (whole images are no reason to drop a record).
// Cut after the move, the directory already gives the new places, and
// nothing moves again.
TEST_F(Bootloader, RerunFinishesAnInterruptedMove) {
    const std::string moving = "[INFO] Moving images to create room for new firmware...\n";
    const std::string writing = "[INFO] Reading original firmware...\n[INFO]  Wrote 964608 bytes to firmware partition\n";
    auto finishing = [&](const char* moved) {
        return std::string("[INFO] Finishing an interrupted image move: ") + moved +
               " of 00059000 bytes are at their new place already\n[INFO] The interrupted image move is finished.\n" +
               writing;
    };
    struct Case {
        const char* plan;
        std::string rerun_err;
    } cases[] = {
        // Writes: 1 the record; 2k the chunk k (highest first), 2k+1 its
        // progress, for k = 1..6; 14 the moved entries, 15 the record cleared;
        // 16 image 0, 17 entry 0.  Reads: 1 the file, 2 the directory, 2+k chunk k.
        {"write:1:short", moving + writing},  // the record torn: nothing moved
        {"write:2", finishing("00000000")},
        {"write:2:short", finishing("00000000")},  // chunk 1 half landed beyond the old region: it lands again
        {"write:4:short", finishing("0000f800")},  // half of chunk 2 landed on chunk 1's source
        {"read:5", finishing("0001f000")},
        {"write:6", finishing("0001f000")},
        {"write:7", finishing("0001f000")},  // chunk 3 landed, its progress not recorded: it lands again
        {"write:13", finishing("0004d800")},
        {"write:14", finishing("00059000")},  // all moved, entries not rewritten
        {"write:15", writing},                // the record not cleared
        {"write:16:short", writing},          // image 0 half written
        {"write:17", writing},                // entry 0 not rewritten
    };
    std::vector<uint8_t> loader = testsupport::image_pattern(kVideoLoaderLength, 9);
    build(video_spec(900000, 0xE0800));
    std::string file = write_file("loader.bin", loader);
    ASSERT_EQ(capture([&] { return add_bootloader(&ipod, file.c_str(), BIN_FILE); }).result, 0);
    const std::string undisturbed = whole_disk_digest();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.plan);
        Output again = cut_and_rerun(video_spec(900000, 0xE0800), file, c.plan);
        EXPECT_EQ(again.result, 0);
        EXPECT_EQ(again.err, c.rerun_err);
        EXPECT_EQ(whole_disk_digest(), undisturbed);
    }
    // A record in the earlier layout, without the landed chunk's digest, as
    // an earlier skarpel left it: finished by its recorded progress.
    auto as_earlier_record = [&] {
        std::vector<uint8_t> sector = disk(record_sector().offset, 2048);
        std::optional<formats::loader::MoveRecord> r = formats::loader::decode_move_record(sector.data());
        ASSERT_TRUE(r.has_value());
        std::fill(sector.begin(), sector.end(), 0);
        formats::loader::encode_earlier_move_record(*r, sector.data());
        testsupport::write_file_bytes(image, record_sector().offset, sector);
    };
    for (const char* plan : {"write:2", "write:7", "write:13", "write:14"}) {
        SCOPED_TRACE(std::string("earlier record, ") + plan);
        Output again = cut_and_rerun(video_spec(900000, 0xE0800), file, plan, as_earlier_record);
        EXPECT_EQ(again.result, 0) << again.err;
        EXPECT_NE(again.err.find("[INFO] The interrupted image move is finished.\n"), std::string::npos) << again.err;
        EXPECT_EQ(whole_disk_digest(), undisturbed);
    }
}

// The same over a region longer than the buffer with a small shift, which
// moves in three chunks, each first copied to free space beyond the region's
// new end (writes 2, 5, 8), then written to its new place (3, 6, 9), then
// recorded (4, 7, 10).  Cut in chunk 2's copy, the rerun goes on from the
// boundary below chunk 1; cut while chunk 2 lands on its own source, it
// finishes chunk 2 from its copy.
TEST_F(Bootloader, RerunFinishesAnInterruptedMoveLargerThanTheBuffer) {
    std::string file = write_file("loader.bin", testsupport::image_pattern(kVideoLoaderLength, 10));
    build(images_over_the_buffer(0x4800, 0xE0800));
    ASSERT_EQ(capture([&] { return add_bootloader(&ipod, file.c_str(), BIN_FILE); }).result, 0);
    const std::string undisturbed = whole_disk_digest();
    for (const char* plan : {"write:5:short", "write:6:short", "write:6", "write:9:short"}) {
        SCOPED_TRACE(plan);
        Output again = cut_and_rerun(images_over_the_buffer(0x4800, 0xE0800), file, plan);
        EXPECT_EQ(again.result, 0);
        const char* moved = std::string(plan).starts_with("write:9") ? "00fff000" : "007ff800";
        EXPECT_NE(again.err.find(std::string("[INFO] Finishing an interrupted image move: ") + moved +
                                 " of 01210000 bytes are at their new place already\n"),
                  std::string::npos)
            << again.err;
        EXPECT_EQ(whole_disk_digest(), undisturbed);
    }
}

// Images whose checksums follow another rule match neither their recorded
// places nor any split of the region: the whole region moves, as it always did.
TEST_F(Bootloader, ImagesWithOtherChecksumsMoveWhole) {
    IpodImageSpec spec = video_spec(900000, 0xE0800);
    for (size_t i = 1; i < spec.images.size(); i++) {
        spec.images[i].compute_chksum = false;
        spec.images[i].chksum = 0x5EED0000 + static_cast<uint32_t>(i);
    }
    build(spec);
    std::string moved = testsupport::digest_of_range(image, layout.fw_start + 0xE1000, 0x59000);
    std::string file = write_file("loader.bin", std::vector<uint8_t>(kVideoLoaderLength, 0x42));
    ipod.verbose = 1;
    Output o = capture([&] { return add_bootloader(&ipod, file.c_str(), BIN_FILE); });
    ASSERT_EQ(o.result, 0) << o.err;
    EXPECT_EQ(o.err.find("[INFO] Finishing"), std::string::npos) << o.err;
    std::string first = "[VERB] Copying 0000f800 bytes from 0012a800", last = "[VERB] Copying 0000b800 bytes from 000e1000";
    EXPECT_NE(o.err.find(first), std::string::npos) << o.err;
    EXPECT_NE(o.err.find(last), std::string::npos) << o.err;
    EXPECT_EQ(testsupport::digest_of_range(image, layout.fw_start + 0xF0800, 0x59000), moved);
    for (int i = 1; i < 4; i++) EXPECT_EQ(entry(i, kDevOffset), ipod.directory[i].devOffset + 0xF800) << i;
}

// The worked example on a real block device with 2048-byte sectors.
TEST_F(Bootloader, InsertionOnLoopDeviceWith2048ByteSectors) {
    IpodImageSpec spec = video_spec(900000, 0xE0800);
    layout = testsupport::build_ipod_image(image, spec);
    QUORBEL_REQUIRE_LOOP(loop, image, 2048);
    open_as_main(loop->path());
    ASSERT_EQ(ipod.disk.sector_size, 2048);
    std::vector<uint8_t> firmware = disk(image_position(0), kF);
    std::string moved = testsupport::digest_of_range(image, layout.fw_start + 0xE1000, 0x59000);
    std::vector<uint8_t> loader = builtin_loader();
    Output o = capture([&] { return add_bootloader(&ipod, nullptr, BUILTIN_LOADER); });
    ASSERT_EQ(o.result, 0) << o.out << o.err;
    ipod_close(&ipod.disk);
    ASSERT_TRUE(loop->detach());
    uint64_t aligned = align_up(loader.size(), 2048);
    expect_image(firmware, loader, aligned);
    expect_entry0(static_cast<uint32_t>(kF + loader.size()), kF, byte_sum(firmware) + byte_sum(loader), 0xFFFFFFFF);
    uint64_t shift = 0x4800 + kF + aligned - 0xE0800;
    EXPECT_EQ(testsupport::digest_of_range(image, layout.fw_start + 0xE1000 + shift, 0x59000), moved);
}

}  // namespace

namespace {

// A directory whose entries contradict each other is refused by every
// writing action that relies on it, with the reason on one line and nothing
// written.  The base: image 0 carries a boot loader, so removal gets as far
// as the directory check.
TEST_F(Bootloader, ContradictingDirectoriesAreRefusedByEveryWritingAction) {
    auto with_loader = [] {
        IpodImageSpec spec = video_spec(0xEB22C, 0xF0000);
        spec.images[0].entryOffset = 0xDC000;
        return spec;
    };
    const std::string refusal = "[ERR]  Refusing to write: the firmware directory contradicts itself (";
    struct Case {
        const char* name;
        std::function<IpodImageSpec()> spec;
        std::string reason;
    } cases[] = {
        {"an empty image 0",
         [&] {
             IpodImageSpec s = with_loader();
             s.images[0].len = 0;
             return s;
         },
         "image 1, the main firmware, is empty (0 bytes)"},
        {"a boot loader past image 0's end",
         [&] {
             IpodImageSpec s = with_loader();
             s.images[0].len = 0xDBFFF;
             return s;
         },
         "image 1's boot loader would begin at byte 901120, past the image's length of 901119 bytes"},
        {"images 3 and 4 overlap",
         [&] {
             IpodImageSpec s = with_loader();
             s.images[3].devOffset = s.images[2].devOffset + s.images[2].len - 1;
             s.images[3].fill_bytes = false;
             return s;
         },
         ") overlap"},
        {"image 4 over the directory",
         [&] {
             IpodImageSpec s = with_loader();
             s.images[3].devOffset = 0x3000, s.images[3].len = 0x1000;
             return s;
         },
         "image 4 (partition bytes 0x3800 to 0x4800) overlaps the directory (partition bytes 0x4200 to 0x42a0)"},
        // Image 0 of 900000 bytes at 0x4800 reaches 928 bytes into image 2 at 0xE0000.
        {"image 0 reaching into image 2", [] { return video_spec(900000, 0xE0000); },
         "image 1 (partition bytes 0x5000 to 0xe0ba0) and image 2 (partition bytes 0xe0800 to 0x120855) overlap"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        build(c.spec());
        std::string loader = write_file("loader.bin", std::vector<uint8_t>(kVideoLoaderLength, 0x42));
        std::string firmware = write_file("firmware.bin", std::vector<uint8_t>(5000, 0x24));
        const std::string before = whole_disk_digest();
        const bool has_loader = ipod.directory[0].entryOffset != 0;
        struct Action {
            const char* name;
            std::function<int()> run;
        } actions[] = {
            {"-ab", [&] { return add_bootloader(&ipod, loader.c_str(), BIN_FILE); }},
            {"--install", [&] { return add_bootloader(&ipod, nullptr, BUILTIN_LOADER); }},
            {"-d", [&] { return delete_bootloader(&ipod); }},
            {"-wfb", [&] { return write_firmware(&ipod, firmware.c_str(), BIN_FILE); }},
        };
        for (const Action& a : actions) {
            Output o = capture(a.run);
            EXPECT_EQ(o.result, -1) << a.name;
            EXPECT_EQ(o.out, "") << a.name;
            if (std::string(a.name) == "-d" && !has_loader) {
                EXPECT_EQ(o.err, "[ERR]  No bootloader found.\n");
                continue;
            }
            EXPECT_EQ(o.err.substr(0, refusal.size()), refusal) << a.name << ": " << o.err;
            EXPECT_NE(o.err.find(c.reason + ").\n"), std::string::npos) << a.name << ": " << o.err;
            EXPECT_EQ(std::count(o.err.begin(), o.err.end(), '\n'), 1) << a.name << ": " << o.err;
        }
        EXPECT_EQ(whole_disk_digest(), before);
    }
}

// Entries 0 and 1 in the directory's first sector, 2 and 3 in the next: an
// insertion that moves the images rewrites all four entries, across the
// boundary, and removal then finds them there.
TEST_F(Bootloader, ADirectoryAcrossASectorBoundaryIsReadAndRewrittenWhole) {
    IpodImageSpec spec = video_spec(900000, 0xE0800);
    spec.dir_field = 0x4000 + 2048 - 80 - 0x200;  // diroffset 0x47B0, 80 bytes before the sector's end
    build(spec);
    ASSERT_EQ(ipod.nimages, 4);
    ASSERT_EQ(layout.dir_position - layout.fw_start, 0x47B0u);
    const Region both_sectors{layout.fw_start + 0x4000, 4096};
    std::vector<uint8_t> firmware = disk(image_position(0), kF);
    Region image_region{image_position(0), kF + kA};
    Region destination{layout.fw_start + 0xE1000 + 0xF800, 0x59000};
    auto outside = digests_outside({image_region, destination, both_sectors});

    Output o = capture([&] { return add_bootloader(&ipod, nullptr, BUILTIN_LOADER); });
    ASSERT_EQ(o.result, 0) << o.err;
    for (int i = 1; i < 4; i++) EXPECT_EQ(entry(i, kDevOffset), spec.images[i].devOffset + 0xF800) << i;
    EXPECT_EQ(entry(0, kLen), kF + static_cast<uint32_t>(ipod.loader_len));
    EXPECT_EQ(entry(0, kEntryOffset), kF);
    EXPECT_EQ(digests_outside({image_region, destination, both_sectors}), outside);

    reopen();
    ASSERT_EQ(ipod.nimages, 4);
    EXPECT_EQ(ipod.directory[3].devOffset, spec.images[3].devOffset + 0xF800);
    Output removed = capture([&] { return delete_bootloader(&ipod); });
    ASSERT_EQ(removed.result, 0) << removed.err;
    EXPECT_EQ(entry(0, kLen), kF);
    EXPECT_EQ(entry(0, kEntryOffset), 0u);
    for (int i = 1; i < 4; i++) EXPECT_EQ(entry(i, kDevOffset), spec.images[i].devOffset + 0xF800) << i;
}

// Every image behind the main firmware, in whatever order the directory lists
// them, moves with the region, and only those entries shift: image by image,
// the bytes at the place the rewritten directory gives are the image's own
// and sum to its checksum, and nothing outside partition 0 changes.  Each
// layout runs with a shift of one sector (a long move through the copy in
// free space) and a shift of 0xF800 (chunks as long as the shift).
TEST_F(Bootloader, EveryDirectoryLayoutMovesEveryImageBehindTheMainFirmware) {
    struct Layout {
        const char* name;
        std::vector<uint32_t> offsets;  // devOffset of entries 1.. when the nearest image behind is at 0
        std::vector<uint32_t> lengths;
    } layouts[] = {
        {"out of order", {0x80000, 0, 0x40000}, {0x30000, 0x20055, 0x10000}},
        {"an image behind the last listed", {0, 0x90000, 0x20000}, {0x1F800, 0x20000, 0x8123}},
        {"images touching", {0, 0x10000, 0x20000}, {0x10000, 0x10000, 0x10000}},
        {"a gap", {0x60000, 0, 0x30000}, {0x100, 0x800, 0x20000}},
    };
    const std::vector<uint8_t> loader = testsupport::image_pattern(kVideoLoaderLength, 7);
    // Image 0 grows to end at 0xF0000 (counted like devOffset).
    for (uint32_t shift : {0x800u, 0xF800u}) {
        for (const Layout& l : layouts) {
            SCOPED_TRACE(std::string(l.name) + ", shift " + std::to_string(shift));
            IpodImageSpec spec = video_spec(900000, 0xF0000);
            for (size_t i = 1; i < spec.images.size(); i++) {
                spec.images[i].devOffset = 0xF0000 - shift + l.offsets[i - 1];
                spec.images[i].len = l.lengths[i - 1];
            }
            build(spec);
            std::vector<std::vector<uint8_t>> before;
            for (int i = 1; i < 4; i++) before.push_back(disk(image_position(i), ipod.directory[i].len));
            const std::string data = testsupport::digest_of_range(image, uint64_t{kDataStart} * 2048, kDataSectors * 2048);
            const std::string front = testsupport::digest_of_range(image, 0, layout.fw_start);
            std::string file = write_file("loader.bin", loader);
            Output o = capture([&] { return add_bootloader(&ipod, file.c_str(), BIN_FILE); });
            ASSERT_EQ(o.result, 0) << o.err;
            for (int i = 1; i < 4; i++) {
                EXPECT_EQ(entry(i, kDevOffset), spec.images[i].devOffset + shift) << i;
                std::vector<uint8_t> now = disk(layout.fw_offset + entry(i, kDevOffset), entry(i, kLen));
                EXPECT_TRUE(now == before[i - 1]) << "image " << i + 1 << " lost its bytes";
                EXPECT_EQ(byte_sum(now), entry(i, kChksum)) << i;
            }
            EXPECT_EQ(testsupport::digest_of_range(image, uint64_t{kDataStart} * 2048, kDataSectors * 2048), data);
            EXPECT_EQ(testsupport::digest_of_range(image, 0, layout.fw_start), front);
        }
    }
}

// An image in front of the main firmware is not in its way: it keeps its
// bytes and its entry while the images behind move.
TEST_F(Bootloader, AnImageInFrontOfTheMainFirmwareStaysWhereItIs) {
    IpodImageSpec spec = video_spec(900000, 0xE0800);
    spec.images[0].devOffset = 0x10000;
    spec.images[1].devOffset = 0x4800;  // in front of image 0, listed second
    spec.images[1].len = 0x8000;
    spec.images[2].devOffset = 0xF0000;
    spec.images[3].devOffset = 0x110000;
    build(spec);
    const std::vector<uint8_t> in_front = disk(image_position(1), 0x8000);
    std::string file = write_file("loader.bin", std::vector<uint8_t>(kVideoLoaderLength, 0x42));
    Output o = capture([&] { return add_bootloader(&ipod, file.c_str(), BIN_FILE); });
    ASSERT_EQ(o.result, 0) << o.err;
    EXPECT_EQ(entry(1, kDevOffset), 0x4800u);
    EXPECT_TRUE(disk(image_position(1), 0x8000) == in_front);
    // Image 0 now ends at 0x10000 + 0xDC000 + 0xF800 = 0xFB800: image 3 moves by 0xB800.
    EXPECT_EQ(entry(2, kDevOffset), 0xF0000u + 0xB800);
    EXPECT_EQ(entry(3, kDevOffset), 0x110000u + 0xB800);
}

// A record in the partition's last sector that no unfinished move of this
// disk left: nothing is copied from it, and every image keeps its bytes.
class PlantedMoveRecord : public Bootloader {
protected:
    static constexpr uint32_t kShift = 0x800;  // image 0 with a 61996-byte loader ends at 0xF0000
    static constexpr uint32_t kImage1 = 0xF0000 - kShift;

    uint64_t record_position() const { return layout.fw_start + uint64_t{kFwSectors - 1} * 2048; }

    // The record this disk's own move would write, as a careful forger makes
    // it, and a copy of the whole region at the move's copy place whose
    // description and digest agree but whose bytes are not the images'.
    void plant(uint64_t moved_from, uint64_t directory_before_override = 0) {
        const uint64_t src_start = 0x800 + kImage1;
        const uint64_t src_end = 0x800 + align_up(ipod.directory[3].devOffset + uint64_t{ipod.directory[3].len}, 2048);
        const uint64_t bytes = src_end - src_start;
        std::vector<uint8_t> dir = disk(layout.fw_start + 0x4000, 2048);
        formats::loader::MoveRecord r{};
        r.directory_before = formats::loader::chunk_digest(dir.data(), dir.size());
        for (int i = 1; i < 4; i++) {
            const size_t field = 0x200 + 40 * i + kDevOffset;
            testsupport::put_le32(dir, field, get_le32(dir, field) + kShift);
        }
        r.directory_after = formats::loader::chunk_digest(dir.data(), dir.size());
        if (directory_before_override != 0) r.directory_before = directory_before_override;
        r.src_start = src_start;
        r.src_end = src_end;
        r.shift = kShift;
        r.move = formats::loader::move_identity({src_start, src_end, kShift}, r.directory_before);
        r.chunk = bytes;
        r.copy_position = src_end + kShift;
        r.moved_from = moved_from;
        r.directory_position = 0x4000;
        r.directory_bytes = 2048;
        r.moved_entries = 0b1110;
        std::vector<uint8_t> sector(2048, 0);
        formats::loader::encode_move_record(r, sector.data());
        testsupport::write_file_bytes(image, record_position(), sector);

        std::vector<uint8_t> copy(2048 + bytes, 0);
        std::vector<uint8_t> forged = testsupport::image_pattern(bytes, 0xBAD);
        std::copy(forged.begin(), forged.end(), copy.begin() + 2048);
        const formats::loader::JournalChunk c{r.move, src_start, src_end, kShift, 0, bytes,
                                              formats::loader::chunk_digest(forged.data(), bytes)};
        formats::loader::encode_journal_chunk(c, copy.data());
        testsupport::write_file_bytes(image, layout.fw_start + r.copy_position, copy);
    }

    // Runs an insertion as the tool does (an unfinished move first) and
    // checks every image behind the main firmware.
    void insert_and_check(const IpodImageSpec& spec) {
        std::vector<std::vector<uint8_t>> before;
        for (int i = 1; i < 4; i++) before.push_back(disk(image_position(i), ipod.directory[i].len));
        reopen();
        std::string file = write_file("loader.bin", testsupport::image_pattern(kVideoLoaderLength, 3));
        Output o = capture([&] {
            if (finish_interrupted_move(&ipod) < 0) return -1;
            return add_bootloader(&ipod, file.c_str(), BIN_FILE);
        });
        ASSERT_EQ(o.result, 0) << o.err;
        EXPECT_EQ(o.err.find("Finishing an interrupted image move"), std::string::npos) << o.err;
        for (int i = 1; i < 4; i++) {
            EXPECT_EQ(entry(i, kDevOffset), spec.images[i].devOffset + kShift) << i;
            EXPECT_TRUE(disk(layout.fw_offset + entry(i, kDevOffset), entry(i, kLen)) == before[i - 1])
                << "image " << i + 1 << " lost its bytes";
        }
    }
};

// A record that claims the whole region landed while every image still
// stands at its old place: the landed chunk is not where the record says, so
// the record is refused with nothing written (neither followed nor cleared).
TEST_F(PlantedMoveRecord, ARecordWhoseLandedChunkIsNotThereIsRefused) {
    IpodImageSpec spec = video_spec(900000, kImage1);
    build(spec);
    plant(0);
    const std::string before = whole_disk_digest();
    reopen();
    Output o = capture([&] { return finish_interrupted_move(&ipod); });
    EXPECT_EQ(o.result, -1);
    EXPECT_NE(o.err.find("[ERR]  Refusing to finish an interrupted image move: the chunk its record says landed "
                         "last is not at its new place"),
              std::string::npos)
        << o.err;
    EXPECT_EQ(whole_disk_digest(), before);
}

TEST_F(PlantedMoveRecord, ARecordOfAnotherDirectoryIsIgnored) {
    IpodImageSpec spec = video_spec(900000, kImage1);
    for (size_t i = 1; i < spec.images.size(); i++) spec.images[i].compute_chksum = false;  // nothing to check by
    build(spec);
    plant(0x800, 0x1234567);
    insert_and_check(spec);
}

// Where the checksums cannot tell, a record bound to this directory is
// followed, but its copy is written back only when it holds the chunk's own
// first bytes: a forged copy is refused and the chunk moves from its source.
TEST_F(PlantedMoveRecord, AForgedCopyIsNeverWrittenBack) {
    IpodImageSpec spec = video_spec(900000, kImage1);
    for (size_t i = 1; i < spec.images.size(); i++) {
        spec.images[i].compute_chksum = false;
        spec.images[i].chksum = 0x5EED0000 + static_cast<uint32_t>(i);
    }
    build(spec);
    const uint64_t bytes = 0x800 + align_up(ipod.directory[3].devOffset + uint64_t{ipod.directory[3].len}, 2048) -
                           (0x800 + kImage1);
    plant(bytes);  // nothing moved yet, the copy "in flight"
    std::vector<std::vector<uint8_t>> before;
    for (int i = 1; i < 4; i++) before.push_back(disk(image_position(i), ipod.directory[i].len));
    reopen();
    Output o = capture([&] { return finish_interrupted_move(&ipod); });
    ASSERT_EQ(o.result, 0) << o.err;
    for (int i = 1; i < 4; i++) {
        EXPECT_EQ(entry(i, kDevOffset), spec.images[i].devOffset + kShift) << i;
        EXPECT_TRUE(disk(layout.fw_offset + entry(i, kDevOffset), entry(i, kLen)) == before[i - 1])
            << "image " << i + 1 << " lost its bytes";
    }
}

}  // namespace
