/*
 * Decodes the firmware partition's header and directory from bytes the caller has read, and checks
 * the result. The header yields the directory's position, the span calculation turns that into
 * whole sectors to read, and decoding walks the entries inside them. The check then works on the
 * images' extents and returns the first contradiction it meets as text. Nothing here keeps state,
 * and the only function that changes directory bytes is the one that shifts entries after a move.
 */
#include "formats/firmware_directory.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "formats/byte_order.h"

namespace formats::firmware {
namespace {

std::string hex(uint64_t value) {
    char text[24];
    std::snprintf(text, sizeof text, "0x%" PRIx64, value);
    return text;
}

// Bytes [start, end) of the partition.
struct Range {
    uint64_t start, end;
    bool overlaps(const Range& other) const {
        // Ends are exclusive, so ranges that merely touch do not overlap: [0, 512) and [512, 1024)
        // pass. An empty range overlaps nothing.
        return start < end && other.start < other.end && start < other.end && other.start < end;
    }
    std::string text() const { return "partition bytes " + hex(start) + " to " + hex(end); }
};

Range image_range(const Extent& image, uint64_t base) {
    uint64_t start = base + image.devOffset;
    return {start, start + image.len};
}

std::string image_name(int index) { return "image " + std::to_string(index + 1); }

}  // namespace

int image_type_of_tag(const uint8_t* tag) {
    // The position in this list is the ImageType value, so both must keep the same order.
    static const char* const kTags[] = {"soso", "crsr", "dpua", "ebih"};
    for (int type = osos; type <= hibe; type++)
        if (std::memcmp(tag, kTags[type], 4) == 0) return type;
    return unknown;
}

Header read_header(const uint8_t* sector) {
    Header header;
    header.has_banner = std::memcmp(sector + kBannerOffset, "{{~~", 4) == 0;
    header.has_tag = std::memcmp(sector + kTagOffset, "]ih[", 4) == 0;
    header.format_version = load_le16(sector + kFormatOffset);
    // Widened before the addition, so a field of 0xFFFFFFFF gives 0x1000001FF and does not wrap to
    // a small position.
    header.diroffset = uint64_t{load_le32(sector + kDirOffsetField)} + kDirectoryBias;
    return header;
}

// With 512-byte sectors, diroffset 1000 and ten entries, rem is 488 and reach is 888, so the span
// begins at 512, covers 1024 bytes and has its first entry at 488. A count below 1 is treated as
// one entry.
Span directory_span(uint64_t diroffset, uint64_t sector_size, int entries) {
    uint64_t rem = diroffset % sector_size;
    uint64_t reach = rem + static_cast<uint64_t>(entries < 1 ? 1 : entries) * kEntrySize;
    uint64_t bytes = (reach + sector_size - 1) / sector_size * sector_size;
    return {diroffset - rem, bytes, rem};
}

Entry decode_entry(const uint8_t* slot) {
    Entry entry;
    std::memcpy(entry.tag, slot + kTypeField, 4);
    entry.type = image_type_of_tag(entry.tag);
    // Listed in on-disk order: the loop reads consecutive 4-byte fields from kIdField (0x08) up to
    // kLoadAddrField (0x24).
    uint32_t* fields[] = {&entry.id,          &entry.devOffset, &entry.len,  &entry.addr,
                          &entry.entryOffset, &entry.chksum,    &entry.vers, &entry.loadAddr};
    for (size_t i = 0; i < 8; i++) *fields[i] = load_le32(slot + kIdField + 4 * i);
    return entry;
}

int decode_directory(const uint8_t* bytes, size_t size, size_t first_entry, Entry (&entries)[kMaxEntries]) {
    int count = 0;
    for (size_t at = first_entry; count < kMaxEntries; at += kEntrySize) {
        // The first test must come first, because size - at would wrap once at has passed size.
        if (at > size || size - at < kEntrySize) break;
        if (std::memcmp(bytes + at + kEntryTag, "!ATA", 4) != 0) break;
        entries[count++] = decode_entry(bytes + at);
    }
    return count;
}

Verdict check_directory(const Extent* images, int count, uint64_t image_base, uint64_t diroffset) {
    // This has to precede the look at images[0]. Only the first image must have bytes; a later
    // empty one passes, as its range overlaps nothing.
    if (count < 1) return {"it lists no image"};
    if (images[0].len == 0) return {"image 1, the main firmware, is empty (0 bytes)"};
    for (int i = 0; i < count; i++) {
        if (entry_offset_past_length(images[i].len, images[i].entryOffset))
            return {image_name(i) + "'s boot loader would begin at byte " + std::to_string(images[i].entryOffset) +
                    ", past the image's length of " + std::to_string(images[i].len) + " bytes"};
    }
    // Covers just the entries in use, not the ten-entry window, so an image may begin right behind
    // the last entry.
    const Range directory{diroffset, diroffset + static_cast<uint64_t>(count) * kEntrySize};
    for (int i = 0; i < count; i++) {
        const Range image = image_range(images[i], image_base);
        if (image.overlaps(directory))
            return {image_name(i) + " (" + image.text() + ") overlaps the directory (" + directory.text() + ")"};
        for (int j = i + 1; j < count; j++) {
            const Range other = image_range(images[j], image_base);
            if (image.overlaps(other))
                return {image_name(i) + " (" + image.text() + ") and " + image_name(j) + " (" + other.text() +
                        ") overlap"};
        }
    }
    return {};
}

void shift_moved_entries(uint8_t* entries, int count, uint32_t moved, uint32_t shift) {
    // Entry 0 is the main firmware and stays put even if bit 0 is set. With moved = 6 and count =
    // 3, entries 1 and 2 are shifted.
    for (int i = 1; i < count && i < kMaxEntries; i++) {
        if ((moved >> i & 1) == 0) continue;
        uint8_t* field = entries + static_cast<size_t>(i) * kEntrySize + kDevOffsetField;
        store_le32(load_le32(field) + shift, field);
    }
}

}  // namespace formats::firmware
