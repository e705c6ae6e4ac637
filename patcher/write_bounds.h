// The limits every write is checked against before anything is written
// (write_bounds.cpp): the region the action owns, the reach of a seek and
// the size of the transfer buffer.  Each check prints its refusal, naming
// what would be written (`what`), and returns -1; 0 when the write may go.
#pragma once

#include <cstdint>

#include "formats/loader_placement.h"
#include "patcher/ipod_device.h"

// The region every writing action owns: partition 0, from fw_start for
// partitions[0].size sectors.  No action writes a byte before this passed.
int check_inside_partition0(ipod_device* ipod, uint64_t offset, uint64_t length, const char* what);
// The region --restore owns: the system area, from byte 0 up to area_end and
// never past the start of the data partition (partition 1) of the disk's own
// table.
int check_inside_system_area(ipod_device* ipod, uint64_t offset, uint64_t length, uint64_t area_end,
                             const char* what);

static_assert(BUFFER_SIZE == formats::loader::kTransferBufferSize, "one transfer buffer size for every user");

namespace image_io {

// A position the disk layer's seek can reach (it takes a signed 32-bit distance).
int check_seek_reach(uint64_t position, const char* what);

// Refuses a firmware image that would not fit the transfer buffer after
// rounding to whole sectors.
int check_fits_buffer(uint64_t rounded);

// x rounded up to whole sectors; 64 bits, so a length near 4 GiB cannot wrap to 0.
inline uint64_t align_up(uint64_t x, int sector_size) {
    return formats::loader::align_up(x, static_cast<uint64_t>(sector_size));
}

}  // namespace image_io
