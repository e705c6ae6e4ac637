// The superblock of an ext2, ext3 or ext4 file system: the 1,024 bytes that
// begin 1,024 bytes into it.  Named offsets and decoding only, all fields
// little-endian; the caller reads the bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "formats/byte_order.h"

namespace formats::ext2 {

inline constexpr size_t kSuperblockOffset = 1024;  // from the file system's first byte
inline constexpr size_t kSuperblockSize = 1024;
// The bytes to read from the start of the file system to hold the superblock.
inline constexpr size_t kBytesToSuperblockEnd = kSuperblockOffset + kSuperblockSize;
inline constexpr uint16_t kMagic = 0xEF53;

// Offsets inside the superblock.
inline constexpr size_t kBlocksCount = 4;
inline constexpr size_t kLogBlockSize = 24;  // block size is 1024 << this
inline constexpr size_t kMountTime = 44;
inline constexpr size_t kWriteTime = 48;
inline constexpr size_t kMountCount = 52;
inline constexpr size_t kMagicOffset = 56;
inline constexpr size_t kCompatFeatures = 92;
inline constexpr size_t kIncompatFeatures = 96;
inline constexpr size_t kRoCompatFeatures = 100;
inline constexpr size_t kUuid = 104;  // 16 bytes
inline constexpr size_t kUuidSize = 16;
inline constexpr size_t kVolumeName = 120;  // 16 bytes, NUL-padded
inline constexpr size_t kVolumeNameSize = 16;
inline constexpr size_t kMkfsTime = 264;
inline constexpr size_t kBlocksCountHigh = 336;  // with the 64-bit feature only

inline constexpr uint32_t kCompatHasJournal = 0x0004;
inline constexpr uint32_t kIncompatExtents = 0x0040;
inline constexpr uint32_t kIncompat64Bit = 0x0080;
inline constexpr uint32_t kIncompatFlexGroups = 0x0200;
inline constexpr uint32_t kRoCompatHugeFile = 0x0008;
inline constexpr uint32_t kRoCompatExtraInodeSize = 0x0040;
inline constexpr uint32_t kRoCompatMetadataChecksum = 0x0400;

// The block sizes the three file systems use: 1 KiB to 64 KiB.
inline constexpr uint32_t kMostLogBlockSize = 6;

struct Superblock {
    uint32_t block_size = 0;
    uint64_t blocks = 0;
    uint64_t bytes() const { return blocks * block_size; }
    std::string type;   // "ext2", "ext3" or "ext4", by the features it uses
    std::string label;  // the volume name, up to its first NUL
    uint8_t uuid[kUuidSize] = {};
    uint32_t created = 0;  // when it was made (seconds since 1970), 0 when not recorded
    uint32_t mounted = 0;  // last mount, 0 when never
    uint32_t written = 0;  // last write, 0 when never
    uint16_t mount_count = 0;
    // Whether two readings are one file system as it was made: a mount
    // changes the counts and times, never the identity and its making.
    bool same_file_system(const Superblock& other) const {
        for (size_t i = 0; i < kUuidSize; ++i)
            if (uuid[i] != other.uuid[i]) return false;
        return created == other.created;
    }
};

// "51c0b3e1-7a2d-4c6f-9e38-2f4d6a8b0c15", as the tools print a UUID.
inline std::string uuid_text(const uint8_t* uuid) {
    static const char kHex[] = "0123456789abcdef";
    std::string text;
    for (size_t i = 0; i < kUuidSize; ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10) text += '-';
        text += kHex[uuid[i] >> 4];
        text += kHex[uuid[i] & 0xF];
    }
    return text;
}

// `start` holds the file system's first kBytesToSuperblockEnd bytes.  Empty
// when they hold no ext2/3/4 superblock: no magic, or a block size none of
// them uses.
inline std::optional<Superblock> read_superblock(const uint8_t* start) {
    const uint8_t* sb = start + kSuperblockOffset;
    if (load_le16(sb + kMagicOffset) != kMagic) return std::nullopt;
    const uint32_t log_block_size = load_le32(sb + kLogBlockSize);
    if (log_block_size > kMostLogBlockSize) return std::nullopt;
    Superblock superblock;
    superblock.block_size = uint32_t{1024} << log_block_size;
    const uint32_t compat = load_le32(sb + kCompatFeatures);
    const uint32_t incompat = load_le32(sb + kIncompatFeatures);
    const uint32_t ro_compat = load_le32(sb + kRoCompatFeatures);
    superblock.blocks = load_le32(sb + kBlocksCount);
    if (incompat & kIncompat64Bit) superblock.blocks |= uint64_t{load_le32(sb + kBlocksCountHigh)} << 32;
    const bool ext4 = (incompat & (kIncompatExtents | kIncompat64Bit | kIncompatFlexGroups)) != 0 ||
                      (ro_compat & (kRoCompatHugeFile | kRoCompatExtraInodeSize | kRoCompatMetadataChecksum)) != 0;
    superblock.type = ext4 ? "ext4" : (compat & kCompatHasJournal) ? "ext3" : "ext2";
    const char* name = reinterpret_cast<const char*>(sb + kVolumeName);
    size_t length = 0;
    while (length < kVolumeNameSize && name[length] != '\0') ++length;
    superblock.label.assign(name, length);
    for (size_t i = 0; i < kUuidSize; ++i) superblock.uuid[i] = sb[kUuid + i];
    superblock.created = load_le32(sb + kMkfsTime);
    superblock.mounted = load_le32(sb + kMountTime);
    superblock.written = load_le32(sb + kWriteTime);
    superblock.mount_count = load_le16(sb + kMountCount);
    return superblock;
}

}  // namespace formats::ext2
