/*
 * Turns a fuzz input into an in-memory disk and input file, and turns such a pair back into an
 * input. Decoding reads a zero-filled copy of the header, sizes the disk from it, then lays the
 * chunks over zeros in input order, so a later chunk overwrites an earlier one. Encoding walks the
 * disk by sectors and writes chunks just for runs that hold data. Both directions share one table
 * of sector sizes.
 */
#include "tests/fuzz/disk_recipe.h"

#include <algorithm>
#include <cstring>

namespace fuzzdisk {
namespace {

// The index is the geometry code stored in inputs, so reordering the entries would change what
// existing inputs mean.
constexpr int kSectorSizes[4] = {512, 2048, 4096, 1024};
constexpr size_t kLargestChunk = 0xFFFF;

uint32_t load32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
           static_cast<uint32_t>(p[3]) << 24;
}

void store32(std::vector<uint8_t>& out, uint32_t value) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(value >> (8 * i)));
}

void store16(std::vector<uint8_t>& out, uint16_t value) {
    out.push_back(static_cast<uint8_t>(value));
    out.push_back(static_cast<uint8_t>(value >> 8));
}

// length must not exceed kLargestChunk: the stored field would be cut to 16 bits while all the
// bytes were still copied, and the decoder would take the rest for chunk headers.
void append_chunk(std::vector<uint8_t>& out, uint32_t offset, const uint8_t* bytes, size_t length) {
    store32(out, offset);
    store16(out, static_cast<uint16_t>(length));
    out.insert(out.end(), bytes, bytes + length);
}

}  // namespace

void decode_recipe(const uint8_t* data, size_t size, Recipe* recipe) {
    uint8_t header[kHeaderSize] = {};
    if (size > 0) std::memcpy(header, data, std::min(size, kHeaderSize));
    recipe->sector_size = kSectorSizes[header[0] & 3];
    recipe->options = header[1];
    recipe->fault = header[10];
    // Multiplied in 64 bits, since a sector count near 2^32 would overflow 32 before the limit
    // applied.
    uint64_t disk_bytes = std::min<uint64_t>(uint64_t{load32(header + 2)} * recipe->sector_size, kMaxDiskBytes);
    recipe->disk.assign(disk_bytes, 0);
    recipe->file.clear();

    size_t at = kHeaderSize;
    // A tail of fewer than 6 bytes cannot hold a chunk header and is ignored.
    while (at + 6 <= size) {
        uint32_t offset = load32(data + at);
        size_t length = static_cast<size_t>(data[at + 4]) | static_cast<size_t>(data[at + 5]) << 8;
        at += 6;
        length = std::min(length, size - at);
        const uint8_t* bytes = data + at;
        at += length;
        if (offset == kFileChunk) {
            size_t room = static_cast<size_t>(kMaxFileBytes) - recipe->file.size();
            recipe->file.insert(recipe->file.end(), bytes, bytes + std::min(length, room));
        } else if (offset < disk_bytes) {
            std::memcpy(recipe->disk.data() + offset, bytes, std::min<uint64_t>(length, disk_bytes - offset));
        }
    }
    // Chunk bytes win over a smaller stated size: 100 in the header with 300 bytes in chunks gives
    // 300.
    recipe->file_size = std::max<uint64_t>(std::min<uint64_t>(load32(header + 6), kMaxFileBytes), recipe->file.size());
}

uint8_t geometry_for(int sector_size) {
    for (uint8_t i = 0; i < 4; ++i)
        if (kSectorSizes[i] == sector_size) return i;
    return 0;
}

// For example, 0xE3 has count 3, kind 3 and bit 7 set, giving "write:3+:short".
std::string fault_plan_text(uint8_t fault) {
    int nth = fault & 31;
    if (nth == 0) return {};
    static const char* const kKinds[4] = {"read:", "write:", "seek:", "write:"};
    int kind = (fault >> 5) & 3;
    return kKinds[kind] + std::to_string(nth) + (kind == 3 ? "+" : "") + ((fault & 128) ? ":short" : "");
}

std::vector<uint8_t> encode_recipe(int sector_size, uint8_t options, const std::vector<uint8_t>& disk,
                                   const std::vector<uint8_t>& file, uint64_t file_size, uint8_t fault) {
    std::vector<uint8_t> out;
    out.push_back(geometry_for(sector_size));
    out.push_back(options);
    store32(out, static_cast<uint32_t>(disk.size() / sector_size));
    store32(out, static_cast<uint32_t>(file_size));
    out.push_back(fault);

    // Runs of sectors that hold anything, cut into chunks of whole sectors.
    size_t unit = static_cast<size_t>(sector_size);
    // Rounded down to whole sectors: 127 * 512 = 65024, or 15 * 4096 = 61440.
    size_t per_chunk = kLargestChunk / unit * unit;
    auto is_zero = [&](size_t sector) {
        const uint8_t* p = disk.data() + sector * unit;
        return std::all_of(p, p + std::min(unit, disk.size() - sector * unit), [](uint8_t b) { return b == 0; });
    };
    size_t sectors = (disk.size() + unit - 1) / unit;
    for (size_t s = 0; s < sectors;) {
        if (is_zero(s)) {
            ++s;
            continue;
        }
        size_t end = s;
        while (end < sectors && !is_zero(end) && (end - s + 1) * unit <= per_chunk) ++end;
        size_t from = s * unit, to = std::min(end * unit, disk.size());
        append_chunk(out, static_cast<uint32_t>(from), disk.data() + from, to - from);
        // The run took at least sector s, so the loop always advances.
        s = end;
    }
    for (size_t from = 0; from < file.size(); from += kLargestChunk)
        append_chunk(out, kFileChunk, file.data() + from, std::min(kLargestChunk, file.size() - from));
    return out;
}

}  // namespace fuzzdisk
