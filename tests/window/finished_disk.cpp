/*
 * Reads a disk image back through outside tools and records every mismatch as a gtest failure
 * instead of returning a verdict. DataPartitionOf is meant to run before the install, since its
 * result is the expectation that ExpectFinishedDisk later holds the new table against. That check
 * goes from table to firmware listing to Linux partition and ends with the data partition. A
 * failed ASSERT leaves only the function it stands in, so the calling test runs on.
 */
#include "tests/window/finished_disk.h"

#include <filesystem>
#include <sstream>
#include <vector>

#include <gtest/gtest.h>

#include "installer/build_config.h"
#include "tests/support/checkers.h"
#include "tests/support/disk_bytes.h"
#include "tests/support/run_program.h"
#include "tests/support/simulated_ipod.h"

namespace windowtest {

namespace {

// Turns table sectors into byte offsets: 32,130 * 2048 = 65,802,240, which is
// kLinuxPartitionOffset.
constexpr uint64_t kSector = 2048;

struct TableEntry {
    uint64_t start, size;
    std::string type;
};

// The entries of `sfdisk --dump`, whose start= and size= are the stored
// sector numbers whatever the image's sector size.
std::vector<TableEntry> PartitionTable(const std::string& image) {
    testsupport::ProgramResult dump = testsupport::sfdisk_dump(image);
    EXPECT_EQ(dump.exit_status, 0) << dump.err;
    std::vector<TableEntry> entries;
    std::istringstream lines(dump.out);
    for (std::string line; std::getline(lines, line);) {
        const size_t start = line.find("start=");
        const size_t size = line.find("size=");
        const size_t type = line.find("type=");
        // Header and blank lines lack these fields and are dropped here.
        if (start == std::string::npos || size == std::string::npos || type == std::string::npos) continue;
        std::string type_text = line.substr(type + 5);
        // Cuts at a following comma; when type is the last field, find gives npos and the whole
        // rest stays.
        type_text = type_text.substr(0, type_text.find(','));
        // stoull skips the padding after "start=" and stops at the comma.
        entries.push_back({std::stoull(line.substr(start + 6)), std::stoull(line.substr(size + 5)), type_text});
    }
    return entries;
}

}  // namespace

// Takes the first FAT32 entry in table order. Without one the failure is non-fatal and the caller
// goes on with {0, 0}.
DataPartition DataPartitionOf(const std::string& image) {
    for (const TableEntry& entry : PartitionTable(image)) {
        if (entry.type == "b" || entry.type == "c") return {entry.start, entry.size};
    }
    ADD_FAILURE() << "no FAT32 partition in " << image;
    return {0, 0};
}

void ExpectFinishedDisk(const std::string& image, const DataPartition& data, const std::string& program) {
    std::vector<TableEntry> table = PartitionTable(image);
    // Fatal, because the lines below index three entries.
    ASSERT_EQ(table.size(), 3u);
    EXPECT_EQ(table[0].start, 63u);
    // 63 + 32,067 = 32,130, so this partition ends where the Linux one starts.
    EXPECT_EQ(table[0].size, 32'067u);
    EXPECT_EQ(table[1].start, data.start_sector);
    EXPECT_EQ(table[1].size, data.sectors);
    EXPECT_EQ(table[1].type, "b");
    EXPECT_EQ(table[2].start, 32'130u);
    EXPECT_EQ(table[2].size, 16'065u);
    EXPECT_EQ(table[2].type, "83");

    testsupport::ProgramResult listing =
        testsupport::run_program({testsupport::bin_path("skarpel"), image + "@2048", "-l"});
    EXPECT_EQ(listing.exit_status, 0) << listing.err;
    EXPECT_NE(listing.out.find("Image 1:\n    Main firmware - "), std::string::npos) << listing.out;
    EXPECT_NE(listing.out.find("    Third-party bootloader - "), std::string::npos) << listing.out;

    // The root image sits behind the program that carries it, before the second image.
    ASSERT_EQ(RootImageSize, kLinuxPartitionSize);
    const uint64_t program_size = testsupport::file_size(program);
    // Keeps the unsigned subtraction below from wrapping around.
    ASSERT_GT(program_size, RootImageSize + SecondImageSize);
    EXPECT_EQ(testsupport::first_difference_of_ranges(image, kLinuxPartitionOffset, program,
                                                      program_size - SecondImageSize - RootImageSize, RootImageSize),
              std::nullopt)
        << "the Linux partition differs from the root image at that byte";
    // e2fsck expects the filesystem at byte zero, so the partition is copied out. The copy is
    // removed before the result is checked.
    const std::string linux_copy = image + ".linux";
    testsupport::copy_range_to_file(image, kLinuxPartitionOffset, RootImageSize, linux_copy);
    testsupport::ProgramResult e2fsck = testsupport::run_program({"e2fsck", "-fn", linux_copy});
    std::filesystem::remove(linux_copy);
    EXPECT_EQ(e2fsck.exit_status, 0) << e2fsck.out << e2fsck.err;

    ExpectDataPartitionIntact(image, data);
}

void ExpectDataPartitionIntact(const std::string& image, const DataPartition& data) {
    testsupport::ProgramResult fsck =
        testsupport::fsck_vfat_at(image, data.start_sector * kSector, data.sectors * kSector);
    EXPECT_EQ(fsck.exit_status, 0) << fsck.out << fsck.err;
    const std::vector<uint8_t> sample = testsupport::simulated_sample_file_contents();
    // Built from the iterator range, so zero bytes would count in the comparison too.
    EXPECT_EQ(testsupport::extract_fat_file(image, "HELLO.TXT"), std::string(sample.begin(), sample.end()));
}

// Reports any entry at all, so the folder must hold nothing else; subfolders are named but not
// entered.
void ExpectNoTemporaryFiles(const std::string& folder) {
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
        ADD_FAILURE() << "left behind: " << entry.path();
    }
}

}  // namespace windowtest
