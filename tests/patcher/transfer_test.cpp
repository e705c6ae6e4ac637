// Partition and firmware image transfers on iPod images: the partition to a
// file and back (padding, whole buffers, files too large for partition 0),
// the main firmware to a .ipod file and back, raw bytes passing unchanged, the
// refusals that write nothing, and failures of the files on the other end.
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <csignal>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/test_hooks/fault_plan.h"
#include "tests/patcher/bootloader_fixture.h"
#include "tests/support/run_program.h"

namespace {

using namespace writer_test;

constexpr uint64_t kPartitionBytes = uint64_t{kFwSectors} * 2048;

class Transfer : public WriterFixture {
protected:
    Region dir_sector() const { return {layout.fw_start + 0x4000, 2048}; }
    // Stale bytes in the buffer, so that a fill which is not cleared shows.
    void soil_buffer() { std::memset(buffer(), 0xEE, BUFFER_SIZE); }
    int open_for_reading(const std::string& path) {
        int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        EXPECT_GE(fd, 0) << path;
        return fd;
    }
    // A sparse file of the given size with a few bytes at its start.
    std::string sparse_file(const std::string& name, uint64_t size) {
        std::string path = write_file(name, {1, 2, 3});
        EXPECT_EQ(::truncate(path.c_str(), static_cast<off_t>(size)), 0);
        return path;
    }
};

TEST_F(Transfer, ReadPartitionCopiesEveryByteOfPartition0) {
    build(video_spec());
    std::string out = dir.file("partition.bin");
    int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    Output o = capture([&] { return read_partition(&ipod, fd); });
    ::close(fd);
    EXPECT_EQ(o.result, 0);
    EXPECT_EQ(o.err, "[INFO] Writing 12288 sectors to output file\n[INFO] Done.\n");
    ASSERT_EQ(testsupport::file_size(out), kPartitionBytes);
    EXPECT_EQ(testsupport::digest_of_range(out, 0, kPartitionBytes),
              testsupport::digest_of_range(image, layout.fw_start, kPartitionBytes));
}

// The file goes to the partition start; the last sector is filled with zeros.
TEST_F(Transfer, WritePartitionPadsTheLastSectorWithZeros) {
    struct Case {
        uint64_t size;
        const char* err;
    } cases[] = {
        {5000, "[INFO] Writing input file to device\n[INFO] Wrote 5000 bytes plus 1144 bytes padding.\n"},
        {0x800000, "[INFO] Writing input file to device\n[INFO] Wrote 8388608 bytes plus 0 bytes padding.\n"},
        {0x800000 + 5000, "[INFO] Writing input file to device\n[INFO] Wrote 8393608 bytes plus 1144 bytes padding.\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.size);
        build(video_spec());
        std::vector<uint8_t> bytes = testsupport::image_pattern(c.size, 9);
        std::string file = write_file("partition.bin", bytes);
        uint64_t rounded = align_up(c.size, 2048);
        auto outside = digests_outside({{layout.fw_start, rounded}});
        int fd = open_for_reading(file);
        soil_buffer();
        Output o = capture([&] { return write_partition(&ipod, fd); });
        ::close(fd);
        EXPECT_EQ(o.result, 0);
        EXPECT_EQ(o.err, c.err);
        bytes.resize(rounded, 0);
        EXPECT_TRUE(disk(layout.fw_start, rounded) == bytes);
        EXPECT_EQ(digests_outside({{layout.fw_start, rounded}}), outside);
    }
}

// A file larger than partition 0 is refused whole, by the action itself and
// by the command line, also when its size passes 32 bits (4 GiB + 1 byte
// must not be taken for 1 byte).
TEST_F(Transfer, PartitionImageLargerThanPartition0IsRefused) {
    build(video_spec());
    std::string before = whole_disk_digest();
    for (uint64_t size : {kPartitionBytes + 1, (uint64_t{4} << 30) + 1}) {
        SCOPED_TRACE(size);
        std::string file = sparse_file("big.bin", size);
        int fd = open_for_reading(file);
        Output o = capture([&] { return write_partition(&ipod, fd); });
        ::close(fd);
        EXPECT_EQ(o.result, -1);
        EXPECT_EQ(o.err.rfind("[ERR]  Refusing to write the partition image: ", 0), 0u) << o.err;
        EXPECT_EQ(whole_disk_digest(), before);
    }
    ipod_close(&ipod.disk);
    std::string file = sparse_file("big.bin", (uint64_t{4} << 30) + 1);
    auto run = testsupport::run_program({testsupport::bin_path("skarpel"), "0", "-w", file}, "",
                                        {{"QUORBEL_DRIVES", image + "@2048"}});
    EXPECT_EQ(run.exit_status, 6) << run.err;
    EXPECT_NE(run.err.find("[ERR]  File is too large for firmware partition, aborting.\n"), std::string::npos)
        << run.err;
    EXPECT_EQ(run.err.find("Input file is"), std::string::npos);
    EXPECT_EQ(whole_disk_digest(), before);
}

// With a boot loader inserted only the firmware before it is saved; the
// saved .ipod file is accepted back, which drops the boot loader.
TEST_F(Transfer, FirmwareRoundTripsThroughAnIpodFile) {
    IpodImageSpec spec = video_spec(0xDC000 + 1000);
    spec.images[0].entryOffset = 0xDC000;
    spec.images[0].loadAddr = 0xFFFFFFFF;
    build(spec);
    std::vector<uint8_t> firmware = disk(image_position(0), 0xDC000);
    std::string file = dir.file("firmware.ipod");

    Output o = capture([&] { return read_firmware(&ipod, file.c_str()); });
    ASSERT_EQ(o.result, 0) << o.err;
    EXPECT_EQ(o.err,
              "[INFO] Reading firmware (901120 bytes)\n[INFO] Padding read from 0x000dc000 to 0x000dc000 bytes\n");
    std::vector<uint8_t> saved = testsupport::read_whole_file(file);
    ASSERT_EQ(saved.size(), 8 + firmware.size());
    EXPECT_EQ(testsupport::get_be32(saved, 0), 5 + byte_sum(firmware));
    EXPECT_EQ(std::string(saved.begin() + 4, saved.begin() + 8), "ipvd");
    EXPECT_TRUE(std::vector<uint8_t>(saved.begin() + 8, saved.end()) == firmware);

    std::vector<uint8_t> sector_before = disk(dir_sector().offset, 2048);
    auto outside = digests_outside({{image_position(0), 0xDC000}, dir_sector()});
    o = capture([&] { return write_firmware(&ipod, file.c_str(), IPOD_FILE); });
    EXPECT_EQ(o.result, 0);
    EXPECT_EQ(o.err,
              "[INFO] Padding input file from 0x000dc000 to 0x000dc000 bytes\n[INFO] Reading input file...\n"
              "[INFO] Checksum OK in " +
                  file + "\n[INFO]  Wrote 901120 bytes to firmware partition\n");
    EXPECT_TRUE(disk(image_position(0), firmware.size()) == firmware);
    EXPECT_EQ(entry(0, kLen), 0xDC000u);
    EXPECT_EQ(entry(0, kEntryOffset), 0u);
    EXPECT_EQ(entry(0, kChksum), byte_sum(firmware));
    // The rest of the directory sector (other entries, loadAddr) is as it was.
    std::vector<uint8_t> sector_after = disk(dir_sector().offset, 2048);
    for (size_t field : {kLen, kEntryOffset, kChksum})
        std::memcpy(&sector_after[0x200 + field], &sector_before[0x200 + field], 4);
    EXPECT_TRUE(sector_after == sector_before);
    EXPECT_EQ(digests_outside({{image_position(0), 0xDC000}, dir_sector()}), outside);
}

// Raw bytes pass unchanged (0x1A, CR LF, NUL); the fill up to the sector is zero.
TEST_F(Transfer, WriteFirmwareBinPassesEveryByteUnchanged) {
    build(video_spec());
    std::vector<uint8_t> bytes;
    for (int i = 0; i < 5000; i++) bytes.push_back(static_cast<uint8_t>(i));
    const uint8_t special[] = {0x1A, 0x0D, 0x0A, 0x00, 0x0D, 0x0A, 0x1A};
    std::copy(std::begin(special), std::end(special), bytes.begin() + 100);
    std::string file = write_file("firmware.bin", bytes);
    soil_buffer();
    Output o = capture([&] { return write_firmware(&ipod, file.c_str(), BIN_FILE); });
    EXPECT_EQ(o.result, 0);
    EXPECT_EQ(o.err,
              "[INFO] Padding input file from 0x00001388 to 0x00001800 bytes\n[INFO] Reading input file...\n"
              "[INFO]  Wrote 6144 bytes to firmware partition\n");
    std::vector<uint8_t> expected = bytes;
    expected.resize(6144, 0);
    EXPECT_TRUE(disk(image_position(0), 6144) == expected);
    EXPECT_EQ(entry(0, kLen), 5000u);
    EXPECT_EQ(entry(0, kChksum), byte_sum(bytes));
}

// Refusals of write_firmware: nothing is written.
TEST_F(Transfer, WriteFirmwareRefusalsWriteNothing) {
    build(video_spec(0xDB800, 0xE0000));  // room for 0xDB800 bytes before image 1, all of it image 0's
    std::vector<uint8_t> payload = testsupport::image_pattern(3000, 4);
    std::vector<uint8_t> damaged = testsupport::read_whole_file(write_ipod_file("damaged.ipod", payload, 5, "ipvd"));
    damaged[2000] ^= 0x80;
    std::string padding_3000 = "[INFO] Padding input file from 0x00000bb8 to 0x00001000 bytes\n";
    const std::vector<RefusedInput> cases = {
        {write_ipod_file("photo.ipod", payload, 5, "ipco"), IPOD_FILE,
         "[ERR]  Model name in input file (ipco) doesn't match ipod model (ipvd)\n"},
        {write_file("damaged.ipod", damaged), IPOD_FILE,
         padding_3000 + "[INFO] Reading input file...\n[ERR]  Checksum in " + dir.file("damaged.ipod") +
             " failed check\n"},
        {write_file("short.ipod", {1, 2, 3}), IPOD_FILE,
         "[ERR]  Failed to read header from " + dir.file("short.ipod") + "\n"},
        {dir.file("missing.bin"), BIN_FILE, "[ERR]  Couldn't open input file " + dir.file("missing.bin") + "\n"},
        {write_file("huge.bin", std::vector<uint8_t>(0x800001)), BIN_FILE,
         "[INFO] Padding input file from 0x00800001 to 0x00800800 bytes\n[ERR]  Input file too big for buffer\n"},
        {write_file("long.bin", std::vector<uint8_t>(0xDB801)), BIN_FILE,
         "[INFO] Padding input file from 0x000db801 to 0x000dc000 bytes\n"
         "[INFO] Moving images to create room for new firmware...\n[ERR]  Image movement not yet implemented.\n"},
        // An empty image would leave the iPod without firmware; a pipe or
        // /dev/zero would never end.
        {write_ipod_file("header-only.ipod", {}, 5, "ipvd"), IPOD_FILE,
         "[ERR]  Input file " + dir.file("header-only.ipod") + " holds nothing behind its header: nothing to write\n"},
        {write_file("empty.bin", {}), BIN_FILE,
         "[ERR]  Input file " + dir.file("empty.bin") + " is empty: nothing to write\n"},
        {"/dev/zero", BIN_FILE, "[ERR]  Input file /dev/zero is not a regular file\n"},
        {make_fifo("firmware.fifo"), IPOD_FILE,
         "[ERR]  Input file " + dir.file("firmware.fifo") + " is not a regular file\n"},
    };
    expect_inputs_refused(cases, [&](const char* file, int type) { return write_firmware(&ipod, file, type); });
}

// A file that delivers fewer bytes than its size (a sysfs file reports 4096).
TEST_F(Transfer, WriteFirmwareDetectsAShortReadOfItsInput) {
    const char* sysfs_file = "/sys/kernel/uevent_seqnum";
    if (testsupport::file_size(sysfs_file) != 4096) GTEST_SKIP() << sysfs_file << " does not report 4096 bytes";
    build(video_spec());
    std::string before = whole_disk_digest();
    Output o = capture([&] { return write_firmware(&ipod, sysfs_file, BIN_FILE); });
    EXPECT_EQ(o.result, -1);
    std::string expected =
        "[INFO] Padding input file from 0x00001000 to 0x00001000 bytes\n[INFO] Reading input file...\n"
        "[ERR]  Short read of input file - requested 4096 bytes, received ";
    EXPECT_EQ(o.err.substr(0, expected.size()), expected);
    EXPECT_EQ(whole_disk_digest(), before);
}

// A damaged directory never makes write_firmware write outside partition 0.
TEST_F(Transfer, WriteFirmwareStaysInsidePartition0) {
    struct Case {
        const char* name;
        std::function<void(IpodImageSpec&)> damage;
        std::string err_start;
    } cases[] = {
        {"image 0 past partition 0",
         [](IpodImageSpec& s) {
             s.images[0].devOffset = kPartitionBytes - 2048 - 0x1000, s.images[0].fill_bytes = false;
         },
         "[INFO] Padding input file from 0x00001388 to 0x00001800 bytes\n[ERR]  Refusing to write the firmware "
         "image: "},
        {"directory in the data partition", [](IpodImageSpec& s) { s.dir_field = kPartitionBytes + 0x800 - 0x200; },
         "[INFO] Padding input file from 0x00001388 to 0x00001800 bytes\n[ERR]  Refusing to write the directory "
         "sector: "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        IpodImageSpec spec = video_spec();
        c.damage(spec);
        build(spec);
        std::string file = write_file("firmware.bin", testsupport::image_pattern(5000, 5));
        std::string before = whole_disk_digest();
        Output o = capture([&] { return write_firmware(&ipod, file.c_str(), BIN_FILE); });
        EXPECT_EQ(o.result, -1);
        EXPECT_EQ(o.err.substr(0, c.err_start.size()), c.err_start) << o.err;
        EXPECT_EQ(whole_disk_digest(), before);
    }
}

// An image longer than the buffer after rounding is not read into it.
TEST_F(Transfer, ReadFirmwareRefusesImageLargerThanTheBuffer) {
    build(video_spec(0x7FFFFF, 0x900000));
    std::string file = dir.file("firmware.ipod");
    ASSERT_EQ(capture([&] { return read_firmware(&ipod, file.c_str()); }).result, 0);  // rounds to 8 MiB exactly
    build(video_spec(0x800001, 0x900000));
    file = dir.file("too-big.ipod");
    Output o = capture([&] { return read_firmware(&ipod, file.c_str()); });
    EXPECT_EQ(o.result, -1);
    EXPECT_EQ(o.err,
              "[INFO] Reading firmware (8388609 bytes)\n"
              "[INFO] Padding read from 0x00800001 to 0x00800800 bytes\n"
              "[ERR]  Firmware image too big for buffer - 0x800800 bytes after padding, at most 0x800000\n");
    EXPECT_FALSE(std::filesystem::exists(file));
}

// A disk that ends inside partition 0 (a damaged table, a cut image) gives
// short reads, which are reported rather than saved as if complete.
TEST_F(Transfer, ShortReadsOfTheDiskAreReported) {
    build(video_spec());
    ASSERT_EQ(::truncate(image.c_str(), static_cast<off_t>(layout.fw_start + 0x80000)), 0);
    std::string out = dir.file("partition.bin");
    int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    Output o = capture([&] { return read_partition(&ipod, fd); });
    ::close(fd);
    EXPECT_EQ(o.result, -1);
    EXPECT_EQ(o.err,
              "[INFO] Writing 12288 sectors to output file\n"
              "[ERR]  Short read in disk_read() - requested 8388608, got 524288\n");
    o = capture([&] { return read_firmware(&ipod, dir.file("firmware.ipod").c_str()); });
    EXPECT_EQ(o.result, -1);
    EXPECT_EQ(o.err,
              "[INFO] Reading firmware (900000 bytes)\n[INFO] Padding read from 0x000dbba0 to 0x000dc000 bytes\n"
              "[ERR]  Short read - requested 901120 bytes, received 503808\n");
}

// A failing device step ends the transfer with its message; the writes stay
// inside the image's own region and the directory sector.
TEST_F(Transfer, FailingDeviceStepsAreReported) {
    const std::string io_error = "Input/output error\n";
    const std::string firmware_start =
        "[INFO] Padding input file from 0x00001388 to 0x00001800 bytes\n"
        "[INFO] Reading input file...\n";
    struct Case {
        FaultCase fault;
        bool partition;  // write_partition, else write_firmware
    } cases[] = {
        {{"write:1", " Error writing to disk: " + io_error,
          "[INFO] Writing input file to device\n[ERR]  Short write - requested 6144, received -1 - aborting.\n"},
         true},
        {{"write:1:short", "",
          "[INFO] Writing input file to device\n[ERR]  Short write - requested 6144, received 2048 - aborting.\n"},
         true},
        {{"seek:1", " Seek error " + io_error, firmware_start + "[ERR]  Seek failed\n"}, false},
        {{"write:1", " Error writing to disk: " + io_error, firmware_start + "[ERR]  Write failed\n: " + io_error},
         false},
        {{"write:1:short", "", firmware_start + "[ERR]  Short write - requested 6144 bytes, received 2048\n"}, false},
        {{"write:2", " Error writing to disk: " + io_error,
          firmware_start + "[INFO]  Wrote 6144 bytes to firmware partition\n"},
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.fault.plan) + (c.partition ? " partition" : " firmware"));
        build(video_spec());
        std::string file = write_file("image.bin", testsupport::image_pattern(5000, 6));
        std::vector<Region> owned = {{c.partition ? layout.fw_start : image_position(0), 6144}, dir_sector()};
        int fd = open_for_reading(file);
        expect_fault_reported(c.fault, owned, [&] {
            return c.partition ? write_partition(&ipod, fd) : write_firmware(&ipod, file.c_str(), BIN_FILE);
        });
        ::close(fd);
    }
}

// A failed or short write of the saved .ipod file is reported as a failure.
TEST_F(Transfer, ReadFirmwareReportsFailedAndShortWrites) {
    build(video_spec());
    Output o = capture([&] { return read_firmware(&ipod, "/dev/full"); });
    EXPECT_EQ(o.result, -1);
    EXPECT_NE(o.err.find("[ERR]  Couldn't write file /dev/full: No space left on device\n"), std::string::npos)
        << o.err;

    // A file-size limit makes the second write stop short of the image's end.
    std::string file = dir.file("firmware.ipod");
    struct rlimit old_limit {};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old_limit), 0);
    auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
    struct rlimit limit = old_limit;
    limit.rlim_cur = 100000;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limit), 0);
    o = capture([&] { return read_firmware(&ipod, file.c_str()); });
    setrlimit(RLIMIT_FSIZE, &old_limit);
    std::signal(SIGXFSZ, old_handler);
    EXPECT_EQ(o.result, -1);
    EXPECT_NE(o.err.find("[ERR]  Short write to file " + file + " - requested 900000 bytes, received 99992\n"),
              std::string::npos)
        << o.err;
}

}  // namespace
