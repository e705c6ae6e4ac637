// The region every writing action owns, and the other limits a write is
// checked against before anything is written: the reach of a seek and the
// size of the transfer buffer.  A damaged partition table or directory can
// name any place on the disk; these checks keep the tool inside the firmware
// partition, so the data partition behind it is never touched.
#include <algorithm>
#include <cstdio>
#include <limits>

#include "patcher/firmware_image.h"
#include "patcher/ipod_device.h"

namespace {

bool is_power_of_two(int n) { return n > 0 && (n & (n - 1)) == 0; }

}  // namespace

int check_inside_partition0(ipod_device* ipod, uint64_t offset, uint64_t length, const char* what) {
    if (!is_power_of_two(ipod->sector_size)) {
        std::fprintf(stderr, "[ERR]  Refusing to write %s: sector size %d is not a power of two.\n", what,
                     ipod->sector_size);
        return -1;
    }
    // Both factors are below 2^32, so the product and the sum stay below 2^64.
    uint64_t part_start = ipod->fw_start;
    uint64_t part_end =
        part_start + static_cast<uint64_t>(ipod->partitions[0].size) * static_cast<uint64_t>(ipod->sector_size);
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

int locate_directory(ipod_device* ipod, int entries, DirectorySectors* where) {
    // The sector size is checked (and its refusal printed) before it divides.
    if (!is_power_of_two(ipod->sector_size)) return check_inside_partition0(ipod, 0, 0, "the directory sector");
    // The directory reader has seeked to this sector already, so diroffset is
    // not negative there; a record that says otherwise is refused, as its
    // entries would lie before the sector read.
    if (ipod->diroffset < 0) {
        std::fprintf(stderr, "[ERR]  Refusing to write the directory sector: directory offset %d is negative.\n",
                     ipod->diroffset);
        return -1;
    }
    // Every sector that holds one of the entries, which may cross into the next sector.
    const formats::firmware::Span span = formats::firmware::directory_span(
        static_cast<uint64_t>(ipod->diroffset), static_cast<uint64_t>(ipod->sector_size), entries);
    where->position = ipod->fw_start + span.position;
    where->bytes = span.bytes;
    where->first_entry = span.first_entry;
    if (check_inside_partition0(ipod, where->position, where->bytes, "the directory sector") < 0) return -1;
    if (where->bytes > BUFFER_SIZE) {
        std::fprintf(stderr, "[ERR]  Refusing to write the directory sector: it does not fit the buffer.\n");
        return -1;
    }
    return check_seek_reach(where->position, "the directory sector");
}

int check_clear_of_directory(const DirectorySectors& directory, uint64_t offset, uint64_t length, const char* what) {
    uint64_t dir_end = directory.position + directory.bytes;
    // Callers have checked the write inside partition 0, so offset + length cannot wrap.
    bool overlaps = length > 0 && offset < dir_end && directory.position < offset + length;
    if (overlaps) {
        std::fprintf(stderr,
                     "[ERR]  Refusing to write %s: 0x%llx bytes at disk byte 0x%llx would overwrite the firmware "
                     "directory (disk bytes 0x%llx up to 0x%llx).\n",
                     what, static_cast<unsigned long long>(length), static_cast<unsigned long long>(offset),
                     static_cast<unsigned long long>(directory.position), static_cast<unsigned long long>(dir_end));
        return -1;
    }
    return 0;
}

}  // namespace image_io

int check_inside_system_area(ipod_device* ipod, uint64_t offset, uint64_t length, uint64_t area_end,
                             const char* what) {
    // The data partition as the disk's own table places it: never written.
    const uint64_t data_start =
        static_cast<uint64_t>(ipod->partitions[1].start) * static_cast<uint64_t>(ipod->sector_size);
    const uint64_t end = std::min(area_end, data_start);
    if (offset <= end && length <= end - offset) return 0;
    std::fprintf(stderr,
                 "[ERR]  Refusing to write %s: 0x%llx bytes at disk byte 0x%llx do not lie in front of the data "
                 "partition (disk bytes 0 up to 0x%llx).\n",
                 what, static_cast<unsigned long long>(length), static_cast<unsigned long long>(offset),
                 static_cast<unsigned long long>(end));
    return -1;
}
