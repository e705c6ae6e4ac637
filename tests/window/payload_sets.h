// Payload sets for the tests, made as a user makes one: a real ext2 from
// `mke2fs -d` with a few files, a boot loader of a test pattern, and their
// SHA256SUMS from `sha256sum`; and the checks that an iPod holds a set.
#pragma once

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/disk_bytes.h"
#include "tests/support/run_program.h"
#include "tests/support/text_files.h"
#include "tests/window/finished_disk.h"

namespace windowtest {

inline constexpr uint64_t kSetImageBlocks = 3000;  // of 2048 bytes: shorter than the Linux partition
inline constexpr size_t kSetLoaderBytes = 30000;

// A loader of a test pattern no firmware holds by chance.
inline std::vector<uint8_t> LoaderPattern(size_t length) {
    std::vector<uint8_t> bytes(length);
    uint32_t state = 0x2545F491;
    for (uint8_t& byte : bytes) {
        state = state * 1664525 + 1013904223;
        byte = static_cast<uint8_t>(state >> 24);
    }
    return bytes;
}

inline void WriteSums(const std::string& set) {
    const testsupport::ProgramResult sums =
        testsupport::run_program({"sh", "-c", "cd '" + set + "' && sha256sum bootloader.bin rootfs.img > SHA256SUMS"});
    ASSERT_EQ(sums.exit_status, 0) << sums.out << sums.err;
}

// A good set in the folder `set` (made), its tree beside it.
inline void MakePayloadSet(const std::string& set) {
    const std::string tree = set + "-tree";
    std::filesystem::create_directories(tree + "/etc");
    std::filesystem::create_directories(set);
    testsupport::write_text(tree + "/etc/hostname", "pod\n");
    testsupport::write_text(tree + "/init", "#!/bin/sh\n");
    const testsupport::ProgramResult made =
        testsupport::run_program({"mke2fs", "-q", "-F", "-t", "ext2", "-b", "2048", "-L", "settest", "-d", tree,
                                  set + "/rootfs.img", std::to_string(kSetImageBlocks)});
    ASSERT_EQ(made.exit_status, 0) << made.out << made.err;
    testsupport::write_whole_file(set + "/bootloader.bin", LoaderPattern(kSetLoaderBytes));
    WriteSums(set);
}

// The iPod holds the set: its image and zeros to the end of the Linux
// partition, and its boot loader whole in the firmware partition.
inline void ExpectSetInstalled(const std::string& ipod, const std::string& set) {
    constexpr uint64_t kFirmwareStart = 63 * 2048;
    constexpr uint64_t kFirmwareBytes = 32067ull * 2048;
    const std::string image = set + "/rootfs.img";
    const uint64_t image_bytes = testsupport::file_size(image);
    EXPECT_EQ(testsupport::first_difference_of_ranges(ipod, kLinuxPartitionOffset, image, 0, image_bytes),
              std::nullopt);
    const std::vector<uint8_t> tail =
        testsupport::read_file_bytes(ipod, kLinuxPartitionOffset + image_bytes, kLinuxPartitionSize - image_bytes);
    EXPECT_TRUE(std::all_of(tail.begin(), tail.end(), [](uint8_t b) { return b == 0; }))
        << "the Linux partition behind the image is not zeros";
    const std::vector<uint8_t> firmware = testsupport::read_file_bytes(ipod, kFirmwareStart, kFirmwareBytes);
    const std::vector<uint8_t> loader = testsupport::read_whole_file(set + "/bootloader.bin");
    EXPECT_NE(std::search(firmware.begin(), firmware.end(), loader.begin(), loader.end()), firmware.end())
        << "the set's boot loader is not in the firmware partition";
}

}  // namespace windowtest
