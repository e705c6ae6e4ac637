// Sector zero as the iPod carries it: a PC partition table (MBR) with the
// iPod's marks, or an Apple partition map.  Offsets and decoding only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "formats/byte_order.h"

namespace formats {

namespace mbr {

inline constexpr size_t kLongMarkOffset = 0x40;   // the 66-byte text below
inline constexpr size_t kShortMarkOffset = 0x47;  // "iPod", the start of the volume label
inline constexpr size_t kEntriesOffset = 0x1BE;
inline constexpr size_t kEntrySize = 16;
inline constexpr int kEntries = 4;
inline constexpr size_t kSignatureOffset = 0x1FE;  // bytes 55 AA

// Offsets inside one 16-byte entry.
inline constexpr size_t kEntryStatus = 0;
inline constexpr size_t kEntryFirstChs = 1;
inline constexpr size_t kEntryType = 4;
inline constexpr size_t kEntryLastChs = 5;
inline constexpr size_t kEntryFirstSector = 8;
inline constexpr size_t kEntrySectorCount = 12;

inline constexpr char kLongMark[] = "This is your Apple iPod. You probably do not want to boot from it!";
inline constexpr size_t kLongMarkLength = sizeof(kLongMark) - 1;  // 66, no terminator compared
static_assert(kLongMarkLength == 66);

// Entry i counted from 0.
inline constexpr size_t entry_offset(int index) { return kEntriesOffset + kEntrySize * static_cast<size_t>(index); }

struct Entry {
    uint8_t type = 0;
    uint32_t first_sector = 0;
    uint32_t sector_count = 0;
};

// `sector` holds at least 512 bytes.
inline Entry read_entry(const uint8_t* sector, int index) {
    const uint8_t* entry = sector + entry_offset(index);
    return {entry[kEntryType], load_le32(entry + kEntryFirstSector), load_le32(entry + kEntrySectorCount)};
}

inline bool has_signature(const uint8_t* sector) {
    return sector[kSignatureOffset] == 0x55 && sector[kSignatureOffset + 1] == 0xAA;
}

inline bool has_short_mark(const uint8_t* sector) { return std::memcmp(sector + kShortMarkOffset, "iPod", 4) == 0; }

inline bool has_long_mark(const uint8_t* sector) {
    return std::memcmp(sector + kLongMarkOffset, kLongMark, kLongMarkLength) == 0;
}

// Either mark makes a PC table an iPod's.
inline bool has_ipod_mark(const uint8_t* sector) { return has_short_mark(sector) || has_long_mark(sector); }

}  // namespace mbr

namespace apm {

// Driver descriptor map (block 0) and map entries; numbers are big-endian.
inline constexpr size_t kBlockSizeOffset = 2;  // high byte of the map's block size
inline constexpr size_t kEntryCountOffset = 4;
inline constexpr size_t kStartOffset = 8;
inline constexpr size_t kSizeOffset = 12;
inline constexpr size_t kTypeNameOffset = 0x30;
inline constexpr size_t kTypeNameLength = 32;

inline bool is_driver_map(const uint8_t* sector) { return sector[0] == 'E' && sector[1] == 'R'; }
inline bool is_map_entry(const uint8_t* block) { return block[0] == 'P' && block[1] == 'M'; }

// The map's block size in 512-byte units (1 for 512-byte blocks, 4 for 2048).
inline uint64_t block_units(const uint8_t* sector) { return sector[kBlockSizeOffset] >> 1; }

// Byte position of map entry i (counted from 1).
inline uint64_t entry_position(uint64_t index, uint64_t units) { return index * units * 512; }

struct MapEntry {
    uint32_t entry_count = 0;
    uint32_t start = 0;
    uint32_t size = 0;
};

inline MapEntry read_map_entry(const uint8_t* block) {
    return {load_be32(block + kEntryCountOffset), load_be32(block + kStartOffset), load_be32(block + kSizeOffset)};
}

// The type name compared over at most 32 bytes, its terminator included, so
// "Apple_HFSX" is not "Apple_HFS".
inline bool type_name_is(const uint8_t* block, const char* wanted) {
    return std::strncmp(reinterpret_cast<const char*>(block + kTypeNameOffset), wanted, kTypeNameLength) == 0;
}

// The walk of the map: entries from block 1 on, as many as the entries say
// the map holds, ending early at the first block that is no map entry.
//   for (MapWalk walk(block0); walk.more(); ) { read the block at
//   walk.position(); if (!walk.take(block)) break; ... }
class MapWalk {
public:
    explicit MapWalk(const uint8_t* driver_map) : units_(block_units(driver_map)) {}
    bool more() const { return index_ <= last_; }
    // Where the next entry lies, and its length.
    uint64_t position() const { return entry_position(index_, units_); }
    uint64_t block_bytes() const { return units_ * 512; }
    // Takes the block read at position(): false when it is no map entry.
    bool take(const uint8_t* block) {
        if (!is_map_entry(block)) return false;
        last_ = read_map_entry(block).entry_count;
        ++index_;
        return true;
    }

private:
    uint64_t units_;
    uint64_t index_ = 1;
    uint64_t last_ = 1;
};

}  // namespace apm

}  // namespace formats
