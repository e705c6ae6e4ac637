// The .ipod file: a big-endian checksum (the model number plus the byte sum
// of the payload), the four-letter model code, then the payload.  A .bin file
// is the payload alone.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "formats/byte_order.h"
#include "formats/byte_sum.h"

namespace formats::ipod_file {

inline constexpr size_t kHeaderSize = 8;
inline constexpr size_t kChecksumOffset = 0;
inline constexpr size_t kModelCodeOffset = 4;
inline constexpr size_t kModelCodeLength = 4;

inline uint32_t header_checksum(const uint8_t* header) { return load_be32(header + kChecksumOffset); }

inline bool model_code_is(const uint8_t* header, const char* code) {
    return std::memcmp(header + kModelCodeOffset, code, kModelCodeLength) == 0;
}

inline uint32_t payload_checksum(uint32_t model_num, const uint8_t* payload, uint64_t length) {
    return byte_sum(payload, length, model_num);
}

// `code` holds four characters (or fewer, then zero bytes follow).
inline void write_header(uint32_t checksum, const char* code, uint8_t* header) {
    store_be32(checksum, header + kChecksumOffset);
    std::memset(header + kModelCodeOffset, 0, kModelCodeLength);
    if (code) std::memcpy(header + kModelCodeOffset, code, strnlen(code, kModelCodeLength));
}

}  // namespace formats::ipod_file
