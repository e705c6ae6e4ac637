// The compact description of a disk that a fuzz input holds, and its
// expansion into the bytes of an in-memory disk and of an input file.
//
// Layout (numbers little-endian):
//   0   u8   geometry: the low two bits pick the sector size
//            (0: 512, 1: 2048, 2: 4096, 3: 1024)
//   1   u8   options, read by each fuzz target in its own way
//   2   u32  disk size in sectors (the disk holds at most kMaxDiskBytes)
//   6   u32  input file size: the file's bytes are followed by zeros up to
//            this size (at most kMaxFileBytes)
//   10  u8   a fault during the action: bits 0-4 pick the Nth transfer of
//            its kind (0: none), bits 5-6 the kind (0 read, 1 write, 2 seek,
//            3 write and every later one), bit 7 makes it short rather than
//            failed (see fault_plan.h)
//   11  chunks up to the end of the input, each
//         u32 byte offset, u16 length, then that many bytes.
//       A chunk lands on the disk at its offset (what lies past the disk's
//       end is dropped); a chunk at offset kFileChunk is appended to the
//       input file instead.  A chunk cut short by the end of the input
//       keeps the bytes that are there; a missing header reads as zeros.
//
// Every byte the chunks do not name is zero, so a real iPod disk becomes a
// recipe of a few kilobytes: sector zero, the firmware header and the
// directory.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace fuzzdisk {

inline constexpr size_t kHeaderSize = 11;
inline constexpr uint32_t kFileChunk = 0xFFFFFFFF;
inline constexpr uint64_t kMaxDiskBytes = 4ull << 20;
// Above the 8 MiB transfer buffer, so "too big" is reachable.
inline constexpr uint64_t kMaxFileBytes = 12ull << 20;

struct Recipe {
    int sector_size = 512;
    uint8_t options = 0;
    std::vector<uint8_t> disk;
    std::vector<uint8_t> file;  // the file's own bytes; file_size may add zeros
    uint64_t file_size = 0;     // at least file.size()
    uint8_t fault = 0;
};

// The fault plan text for a recipe's fault byte ("" for none).
std::string fault_plan_text(uint8_t fault);

// Expands an input.  `recipe` is reused across calls, so that the disk's
// memory is not given back and taken again for every input.
void decode_recipe(const uint8_t* data, size_t size, Recipe* recipe);

// The input that decodes to these bytes: the disk as chunks of its non-zero
// sectors, the file as one or more file chunks.
std::vector<uint8_t> encode_recipe(int sector_size, uint8_t options, const std::vector<uint8_t>& disk,
                                   const std::vector<uint8_t>& file, uint64_t file_size, uint8_t fault = 0);

// The geometry byte for a sector size (512 for any other size).
uint8_t geometry_for(int sector_size);

}  // namespace fuzzdisk
