// Builds iPod disk images for tests: sector zero (a PC partition table with
// the iPod marks, or an Apple partition map), the Apple firmware partition's
// header and image directory, and the image bytes the directory points at.
//
// Images are sparse files: the file is sized with ftruncate and only the bytes
// that matter are written, so a 256 MiB image costs a few MiB of disk.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tests/support/simulated_ipod.h"

namespace testsupport {

// One 40-byte directory entry ("!ATA" + tag + eight le32 fields) and, when
// fill_bytes is set, the image bytes it describes.
struct FirmwareImageSpec {
    std::string tag = "soso";  // on-disk tag: "soso", "crsr", "dpua", "ebih" or any 4 characters
    uint32_t id = 0, devOffset = 0, len = 0, addr = 0, entryOffset = 0, chksum = 0, vers = 0, loadAddr = 0;
    // Write `len` bytes of image_pattern(len, index in the directory) at fw_offset + devOffset.
    bool fill_bytes = true;
    // Store chksum = byte sum of those `len` bytes (whether or not they are written).
    bool compute_chksum = true;
};

enum class PartitionMap { mbr, apple };

// start and size are in device sectors for the PC table and in map blocks for
// the Apple map, exactly as they are stored.
struct PartitionSpec {
    uint32_t start = 0, size = 0;
    uint8_t mbr_type = 0;
    std::string apple_name = "Apple_MDFW";
};

struct IpodImageSpec {
    uint32_t sector_size = 2048;
    uint64_t total_bytes = 0;  // 0: the end of the last partition (at least the last byte written)
    PartitionMap map = PartitionMap::mbr;
    bool short_mark = true;      // "iPod" at 0x47 (PC table); written after the long mark
    bool long_mark = false;      // the 66-byte text at 0x40 (PC table)
    bool boot_signature = true;  // 55 AA at 0x1FE (PC table)
    uint32_t apple_block_size = 2048;       // Apple map: block size of the driver descriptor (512 or 2048)
    std::vector<PartitionSpec> partitions;  // PC entries 0..3, or the Apple map entries in order
    bool firmware_header = true;            // "{{~~" at 0 and "]ih[" at 0x100 of the firmware partition
    uint16_t format_version = 3;            // le16 at header 0x10A
    uint32_t dir_field = 0x4000;            // le32 at header 0x104; the directory starts at dir_field + 0x200
    std::vector<FirmwareImageSpec> images;  // directory entries in order
};

struct IpodImageLayout {
    uint64_t fw_start;      // absolute byte of the firmware partition
    uint64_t fw_offset;     // absolute byte from which devOffset counts
    uint64_t dir_position;  // absolute byte of the first directory entry
};

// The firmware partition is partitions[0] for the PC table; for the Apple map
// it is the first entry named "Apple_MDFW" or "Apple_HFS" (the first one a
// reader records), taken in device sectors. With no such partition nothing of
// the firmware partition is written and fw_start is 0.
// fw_offset is fw_start + sector_size, except for format 2 with at least two
// images, where it is fw_start. Throws std::runtime_error on a bad spec.
IpodImageLayout build_ipod_image(const std::string& path, const IpodImageSpec& spec);

// The layout build_ipod_image would produce, without writing anything.
IpodImageLayout ipod_image_layout(const IpodImageSpec& spec);

// A 5.5G "Video" iPod: PC table with "iPod" at 0x47 and 55 AA; partition 0 of
// type 0 at sector 63, 48132 sectors long (up to sector 48194); partition 1 of
// type 0x0B from sector 48195 to the end; 2048-byte sectors; format 3; images
// osos (vers 0xB012, key 0xB0), rsrc, aupd, hibe, placed back to back from
// devOffset 0x4000 on sector boundaries, all well inside the first 32067
// sectors of partition 0.
IpodImageSpec video_ipod_spec(uint64_t total_bytes = 256ull << 20);

// Deterministic bytes that differ from seed to seed and from place to place,
// so a moved or damaged image is seen.
std::vector<uint8_t> image_pattern(size_t len, uint32_t seed);

// The texts of sector zero.
inline constexpr char ipod_long_mark[] = "This is your Apple iPod. You probably do not want to boot from it!";

// x rounded up to a multiple of the power of two `unit`.
inline uint64_t align_up(uint64_t x, uint64_t unit) { return (x + unit - 1) & ~(unit - 1); }

}  // namespace testsupport
