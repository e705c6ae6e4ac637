// Explicit little- and big-endian loads and stores of the iPod's on-disk
// numbers.  The firmware partition and the PC partition table are
// little-endian; the Apple partition map and the .ipod file's checksum are
// big-endian.
#pragma once

#include <cstdint>

namespace formats {

inline uint16_t load_le16(const uint8_t* at) { return static_cast<uint16_t>(at[0] | (at[1] << 8)); }

inline uint32_t load_le32(const uint8_t* at) {
    return static_cast<uint32_t>(at[0]) | (static_cast<uint32_t>(at[1]) << 8) |
           (static_cast<uint32_t>(at[2]) << 16) | (static_cast<uint32_t>(at[3]) << 24);
}

inline uint32_t load_be32(const uint8_t* at) {
    return (static_cast<uint32_t>(at[0]) << 24) | (static_cast<uint32_t>(at[1]) << 16) |
           (static_cast<uint32_t>(at[2]) << 8) | static_cast<uint32_t>(at[3]);
}

inline void store_le16(uint16_t value, uint8_t* at) {
    at[0] = static_cast<uint8_t>(value);
    at[1] = static_cast<uint8_t>(value >> 8);
}

inline void store_le32(uint32_t value, uint8_t* at) {
    for (int i = 0; i < 4; i++) at[i] = static_cast<uint8_t>(value >> (8 * i));
}

inline void store_be32(uint32_t value, uint8_t* at) {
    for (int i = 0; i < 4; i++) at[i] = static_cast<uint8_t>(value >> (8 * (3 - i)));
}

}  // namespace formats
