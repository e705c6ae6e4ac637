// The region every writing action owns, and the other limits a write is
// checked against before anything is written: the reach of a seek and the
// size of the transfer buffer.  A damaged partition table or directory can
// name any place on the disk; these checks keep the tool inside the firmware
// partition, so the data partition behind it is never touched.
#include <algorithm>
#include <cstdio>
#include <limits>

#include "patcher/write_bounds.h"


namespace {

bool is_power_of_two(int n) { return n > 0 && (n & (n - 1)) == 0; }

}  // namespace

int check_inside_partition0(ipod_device* ipod, uint64_t offset, uint64_t length, const char* what) {
    if (!is_power_of_two(ipod->disk.sector_size)) {
        std::fprintf(stderr, "[ERR]  Refusing to write %s: sector size %d is not a power of two.\n", what,
                     ipod->disk.sector_size);
        return -1;
    }
    // Both factors are below 2^32, so the product and the sum stay below 2^64.
    uint64_t part_start = ipod->fw_start;
    uint64_t part_end =
        part_start + static_cast<uint64_t>(ipod->partitions[0].size) * static_cast<uint64_t>(ipod->disk.sector_size);
    // Written so that nothing can wrap: offset + length is never formed.
    bool inside = offset >= part_start && offset <= part_end && length <= part_end - offset;
    if (!inside) {
        std::fprintf(stderr,
                     "[ERR]  Refusing to write %s: 0x%llx bytes at disk byte 0x%llx do not lie inside partition 0 "
                     "(disk bytes 0x%llx up to 0x%llx).\n",
                     what, static_cast<unsigned long long>(length), static_cast<unsigned long long>(offset),
                     static_cast<unsigned long long>(part_start), static_cast<unsigned long long>(part_end));
        return -1;
    }
    return 0;
}

namespace image_io {

int check_seek_reach(uint64_t position, const char* what) {
    if (position > static_cast<uint64_t>(std::numeric_limits<int32_t>::max())) {
        std::fprintf(stderr, "[ERR]  Refusing to write %s: disk byte 0x%llx is beyond the reach of a seek (2 GiB).\n",
                     what, static_cast<unsigned long long>(position));
        return -1;
    }
    return 0;
}

int check_fits_buffer(uint64_t rounded) {
    if (rounded > BUFFER_SIZE) {
        std::fprintf(stderr, "[ERR]  Firmware image too big for buffer - 0x%llx bytes after padding, at most 0x%x\n",
                     static_cast<unsigned long long>(rounded), BUFFER_SIZE);
        return -1;
    }
    return 0;
}

}  // namespace image_io

int check_inside_system_area(ipod_device* ipod, uint64_t offset, uint64_t length, uint64_t area_end,
                             const char* what) {
    // The data partition as the disk's own table places it: never written.
    const uint64_t data_start =
        static_cast<uint64_t>(ipod->partitions[1].start) * static_cast<uint64_t>(ipod->disk.sector_size);
    const uint64_t end = std::min(area_end, data_start);
    if (offset <= end && length <= end - offset) return 0;
    std::fprintf(stderr,
                 "[ERR]  Refusing to write %s: 0x%llx bytes at disk byte 0x%llx do not lie in front of the data "
                 "partition (disk bytes 0 up to 0x%llx).\n",
                 what, static_cast<unsigned long long>(length), static_cast<unsigned long long>(offset),
                 static_cast<unsigned long long>(end));
    return -1;
}
