/*
 * Builds an iPod disk image with a working FAT32 partition and reads files back out of such an
 * image. build_simulated_video_ipod first writes the image with its partition table and firmware,
 * then has mkfs.vfat and mcopy prepare the file system in a temporary file beside it, and finally
 * copies that file in at the data partition's offset. extract_fat_file goes the other way:
 * fat_partition_offset finds the partition in the table, and mcopy reads the file from there.
 * Failures of the tools surface as exceptions through check.
 */
#include "tests/support/simulated_ipod.h"

#include <fcntl.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <stdexcept>

#include "tests/support/disk_bytes.h"
#include "tests/support/ipod_image.h"
#include "tests/support/run_program.h"

namespace testsupport {
namespace {

constexpr uint64_t sector = 2048;
// FAT32 needs at least 65525 clusters; with one 2048-byte sector per cluster
// and room for the FATs and reserved sectors this is a safe floor.
constexpr uint64_t min_data_sectors = 66600;

// mtools refuses a partition whose boot sector disagrees with its idea of the
// geometry of a plain file; the checks do not apply to an image.
const std::vector<std::pair<std::string, std::string>> mtools_env = {{"MTOOLS_SKIP_CHECK", "1"}};

void check(const ProgramResult& result, const std::string& what) {
    if (result.exit_status != 0)
        throw std::runtime_error(what + " failed (status " + std::to_string(result.exit_status) + "): " + result.err +
                                 result.out);
}

// Copies the FAT file system into the image at the data partition, skipping
// zero chunks so the image stays sparse.
void copy_into_image(const std::string& from, const std::string& image, uint64_t at) {
    uint64_t size = file_size(from);
    int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0) throw std::runtime_error("cannot open " + from + ": " + strerror(errno));
    std::vector<uint8_t> chunk(1 << 20);
    try {
        for (uint64_t done = 0; done < size;) {
            // The last chunk may be shorter; the buffer is cut to that length because its whole
            // content is what gets written.
            size_t n = static_cast<size_t>(std::min<uint64_t>(chunk.size(), size - done));
            chunk.resize(n);
            ssize_t got = ::pread(in, chunk.data(), n, static_cast<off_t>(done));
            if (got != static_cast<ssize_t>(n)) throw std::runtime_error("short read of " + from);
            // A skipped chunk leaves the image as it was, so this is correct only while that range
            // of the image still reads as zeros.
            if (std::any_of(chunk.begin(), chunk.end(), [](uint8_t b) { return b != 0; }))
                write_file_bytes(image, at + done, chunk);
            done += n;
        }
    } catch (...) {
        ::close(in);
        throw;
    }
    ::close(in);
}

}  // namespace

std::vector<uint8_t> simulated_sample_file_contents() {
    // Several clusters long, text and every byte value, so a moved or cut file shows.
    std::string text;
    // The lines come to 12692 bytes; with the 2048 below that makes 14740, a little over seven
    // 2048-byte clusters.
    for (int line = 1; line <= 200; ++line)
        text += "Quorbel sample file, line " + std::to_string(line) + ": the data partition must survive.\n";
    std::vector<uint8_t> bytes(text.begin(), text.end());
    // Because 7 is odd, i * 7 + 3 modulo 256 goes through all 256 byte values before repeating (3,
    // 10, 17, ...), eight times over.
    for (int i = 0; i < 2048; ++i) bytes.push_back(static_cast<uint8_t>(i * 7 + 3));
    return bytes;
}

void build_simulated_video_ipod(const std::string& path, uint64_t total_bytes, const std::string& sample_file_name) {
    if (total_bytes % sector != 0) throw std::runtime_error("the simulated iPod's size must be a multiple of 2048");
    // The limit is 48195 + 66600 = 114795 sectors, about 224.2 MiB; the message rounds it up to
    // 225.
    if (total_bytes / sector < simulated_data_start_sector + min_data_sectors)
        throw std::runtime_error("the simulated iPod needs at least " +
                                 std::to_string((simulated_data_start_sector + min_data_sectors) * sector / 1048576 + 1) +
                                 " MiB for a FAT32 data partition");
    IpodImageSpec spec = video_ipod_spec(total_bytes);
    build_ipod_image(path, spec);

    // The partition runs to the end of the image: 320 MiB gives 163840 - 48195 = 115645 sectors.
    uint64_t data_sectors = total_bytes / sector - simulated_data_start_sector;
    std::string fat = path + ".fat32.tmp";
    std::string sample = path + ".sample.tmp";
    try {
        write_whole_file(fat, {});
        // Growing the empty file this way allocates no data blocks, and its length tells mkfs.vfat
        // how large the file system is to be.
        if (::truncate(fat.c_str(), static_cast<off_t>(data_sectors * sector)) != 0)
            throw std::runtime_error("cannot size " + fat + ": " + strerror(errno));
        // One sector per cluster (-s 1) is what min_data_sectors counts on. The -h value records
        // how many sectors precede the partition on the disk, although the file being formatted
        // starts at zero.
        check(run_program({"mkfs.vfat", "-F", "32", "-S", "2048", "-s", "1", "-h",
                           std::to_string(simulated_data_start_sector), "-n", "IPOD", "-i", "51A71A7E", fat}),
              "mkfs.vfat");
        write_whole_file(sample, simulated_sample_file_contents());
        check(run_program({"mcopy", "-i", fat, sample, "::" + sample_file_name}, "", mtools_env), "mcopy");
        copy_into_image(fat, path, simulated_data_start_sector * sector);
    } catch (...) {
        ::unlink(fat.c_str());
        ::unlink(sample.c_str());
        // Only the two temporary files are removed on failure; what was already written at path
        // stays.
        throw;
    }
    ::unlink(fat.c_str());
    ::unlink(sample.c_str());
}

uint64_t fat_partition_offset(const std::string& image) {
    std::vector<uint8_t> mbr = read_file_bytes(image, 0, 512);
    // Four 16-byte entries, with the type at byte 4 and the first sector at byte 8.
    for (size_t entry = 0x1BE; entry < 0x1FE; entry += 16) {
        uint8_t type = mbr[entry + 4];
        // Widened before multiplying, since 32 bits would overflow from 4 GiB on. Sector 48195
        // gives offset 98703360.
        if (type == 0x0B || type == 0x0C) return uint64_t{get_le32(mbr, entry + 8)} * sector;
    }
    throw std::runtime_error(image + " has no FAT32 partition in its PC partition table");
}

std::string extract_fat_file(const std::string& image, const std::string& name) {
    // mtools takes the byte offset of a file system inside a larger file after "@@".
    std::string source = image + "@@" + std::to_string(fat_partition_offset(image));
    ProgramResult result = run_program({"mcopy", "-n", "-i", source, "::" + name, "-"}, "", mtools_env);
    check(result, "mcopy of " + name + " from " + image);
    return result.out;
}

}  // namespace testsupport
