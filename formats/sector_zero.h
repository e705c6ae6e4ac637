// The sector zero an install lays down and the disk layout around it.
// Sector numbers count 2048-byte sectors, the iPod 5.5G's own size.
#pragma once

#include <cstddef>
#include <cstdint>

#include "formats/partition_table.h"

namespace formats::sector_zero {

inline constexpr uint64_t kIpodSectorSize = 2048;

// A FAT32-style boot record, then a PC partition table.
inline constexpr size_t kVolumeLabelOffset = mbr::kShortMarkOffset;  // 71, starts with "iPod"
inline constexpr size_t kBootCodeOffset = 90;                        // never run by the iPod
inline constexpr size_t kBootTextOffset = 428;                       // "\r\nApple iPod      "
inline constexpr size_t kPartitionTableOffset = mbr::kEntriesOffset;  // 446
inline constexpr size_t kPartitionEntrySize = mbr::kEntrySize;
inline constexpr size_t kBootSignatureOffset = mbr::kSignatureOffset;  // 510, bytes 55 AA

// Offsets inside one 16-byte partition entry.
inline constexpr size_t kEntryType = mbr::kEntryType;
inline constexpr size_t kEntryFirstSector = mbr::kEntryFirstSector;
inline constexpr size_t kEntrySectorCount = mbr::kEntrySectorCount;

// The four entries, numbered 1 to 4 as they sit in the table.
inline constexpr size_t partition_entry_offset(int number) { return mbr::entry_offset(number - 1); }
inline constexpr int kFirmwareEntry = 1;
inline constexpr int kDataEntry = 2;
inline constexpr int kLinuxEntry = 3;

// The data partition's start and count are taken from the iPod itself.
inline constexpr size_t kSpliceOffset = partition_entry_offset(kDataEntry) + kEntryFirstSector;  // 470
inline constexpr size_t kSpliceLength = 8;

// What those eight bytes say: the data partition's first sector and length.
struct DataSpan {
    uint32_t first_sector;
    uint32_t sector_count;
};
inline DataSpan spliced_data_span(const uint8_t* sector) {
    const uint8_t* entry = sector + partition_entry_offset(kDataEntry);  // 462: its start at 470, its length at 474
    return {load_le32(entry + kEntryFirstSector), load_le32(entry + kEntrySectorCount)};
}

// The layout the template lays down.
inline constexpr uint64_t kFirmwareFirstSector = 63;
inline constexpr uint64_t kFirmwareSectors = 32067;
inline constexpr uint64_t kLinuxFirstSector = 32130;
inline constexpr uint64_t kLinuxSectors = 16065;
inline constexpr uint64_t kDataFirstSector = 48195;  // the data partition may begin here at the earliest
inline constexpr uint64_t kTemplateDataSectors = 14603085;

inline constexpr uint64_t kLinuxPartitionOffset = kLinuxFirstSector * kIpodSectorSize;  // 65,802,240
inline constexpr uint64_t kLinuxPartitionBytes = kLinuxSectors * kIpodSectorSize;      // 32,901,120
inline constexpr uint64_t kLinuxPartitionEnd = kLinuxPartitionOffset + kLinuxPartitionBytes;  // 98,703,360

static_assert(kSpliceOffset == 470);
static_assert(kLinuxFirstSector == kFirmwareFirstSector + kFirmwareSectors);
static_assert(kDataFirstSector == kLinuxFirstSector + kLinuxSectors);

}  // namespace formats::sector_zero
