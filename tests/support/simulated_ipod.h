// A simulated 5.5G iPod: the video_ipod_spec firmware partition and a real
// FAT32 data partition (made by mkfs.vfat, filled with mtools) holding one
// sample file. Used by end-to-end tests and by `make-ipod-image simulated`.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace testsupport {

// Sector numbers (2048-byte sectors) of the simulated iPod.
inline constexpr uint32_t simulated_fw_start_sector = 63;
inline constexpr uint32_t simulated_fw_sectors = 48132;
inline constexpr uint32_t simulated_data_start_sector = 48195;

// Builds the image at path (total_bytes a multiple of 2048, large enough for a
// valid FAT32 data partition: at least 232 MiB). Throws std::runtime_error
// with the tool's own message when mkfs.vfat or mcopy fails.
void build_simulated_video_ipod(const std::string& path, uint64_t total_bytes = 320ull << 20,
                                const std::string& sample_file_name = "HELLO.TXT");

// The bytes build_simulated_video_ipod stores in the sample file.
std::vector<uint8_t> simulated_sample_file_contents();

// The file's bytes from the FAT data partition of an image: the partition is
// the first PC table entry of type 0x0B or 0x0C (2048-byte sectors), so this
// also works after an install has rewritten sector zero. Throws
// std::runtime_error when the file cannot be read.
std::string extract_fat_file(const std::string& image, const std::string& name);

// Byte offset of that data partition in the image (throws when there is none).
uint64_t fat_partition_offset(const std::string& image);

}  // namespace testsupport
