// The iPod's checksum: a start value plus every byte (0..255), modulo 2^32.
// The directory's chksum starts from 0, a .ipod file's from the model number.
#pragma once

#include <cstdint>

namespace formats {

inline uint32_t byte_sum(const uint8_t* bytes, uint64_t count, uint32_t start = 0) {
    uint32_t sum = start;
    for (uint64_t i = 0; i < count; i++) sum += bytes[i];
    return sum;
}

}  // namespace formats
