// A compact Video iPod for skarpel's robustness tests: a 10 MiB firmware
// partition at sector 63 with image 0 of 900000 bytes at 0x4800, the images
// behind it back to back from a place of the test's choosing, and a small
// data partition.
#pragma once

#include <cstddef>
#include <cstdint>

#include "tests/support/disk_bytes.h"
#include "tests/support/ipod_image.h"

namespace compactvideo {

constexpr uint64_t kSector = 2048;
constexpr uint32_t kFwStartSector = 63, kFwSectors = 5120, kDataSectors = 128;
constexpr uint64_t kFwStart = kFwStartSector * kSector, kFwBytes = kFwSectors * kSector;
constexpr uint64_t kDataStart = kFwStart + kFwBytes, kDataBytes = kDataSectors * kSector;
constexpr uint64_t kFwOffset = kFwStart + kSector;  // devOffset counts from the partition's second sector (format 3)
constexpr uint64_t kDirectory = kFwStart + 0x4000 + 0x200;
constexpr uint32_t kImage0Offset = 0x4800, kImage0Len = 900000;  // image 0 ends at 0xE0BA0
// A directory entry's fields.
constexpr size_t kDevOffset = 0x0C, kLen = 0x10, kEntryOffset = 0x18, kChksum = 0x1C;

// The layout with image 1 (`image1_len` bytes) at `image1_offset` and the
// later images right behind it.
inline testsupport::IpodImageSpec spec(uint32_t image1_offset, uint32_t image1_len) {
    testsupport::IpodImageSpec spec = testsupport::video_ipod_spec(0);
    spec.partitions = {{kFwStartSector, kFwSectors, 0x00, "Apple_MDFW"},
                       {kFwStartSector + kFwSectors, kDataSectors, 0x0B, "Apple_HFS"}};
    spec.total_bytes = kDataStart + kDataBytes;
    spec.images[0].devOffset = kImage0Offset;
    spec.images[0].len = kImage0Len;
    spec.images[1].len = image1_len;
    uint32_t next = image1_offset;
    for (size_t i = 1; i < spec.images.size(); i++) {
        spec.images[i].devOffset = next;
        next = static_cast<uint32_t>(testsupport::align_up(uint64_t{next} + spec.images[i].len, kSector));
    }
    return spec;
}

}  // namespace compactvideo
