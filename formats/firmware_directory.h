// The Apple firmware partition: its header, the directory of firmware images
// (at most ten 40-byte "!ATA" entries) and the one rule for where the
// directory lies and how far it reaches, and the check that its entries do
// not contradict each other.  Positions count bytes from the partition start.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace formats::firmware {

// Header, in the partition's first sector.
inline constexpr size_t kBannerOffset = 0x000;     // "{{~~", the start of the stop-sign banner
inline constexpr size_t kTagOffset = 0x100;        // "]ih["
inline constexpr size_t kDirOffsetField = 0x104;   // le32: directory position minus 0x200
inline constexpr size_t kFormatOffset = 0x10A;     // le16: format version, 2 or 3
inline constexpr size_t kHeaderBytesUsed = 0x10C;  // within the smallest sector
inline constexpr uint64_t kDirectoryBias = 0x200;

// Directory entries.
inline constexpr int kMaxEntries = 10;
inline constexpr size_t kEntrySize = 40;
inline constexpr size_t kEntryTag = 0x00;  // "!ATA"
inline constexpr size_t kTypeField = 0x04;
inline constexpr size_t kIdField = 0x08;
inline constexpr size_t kDevOffsetField = 0x0C;
inline constexpr size_t kLenField = 0x10;
inline constexpr size_t kAddrField = 0x14;
inline constexpr size_t kEntryOffsetField = 0x18;
inline constexpr size_t kChksumField = 0x1C;
inline constexpr size_t kVersField = 0x20;
inline constexpr size_t kLoadAddrField = 0x24;

// How a move gives the images behind the main firmware their new places:
// `shift` is added to the devOffset of each entry i (1 to count - 1) whose
// bit is set in `moved`, in directory bytes whose entry 0 begins at `entries`.
void shift_moved_entries(uint8_t* entries, int count, uint32_t moved, uint32_t shift);

// Image types; the tag on disk is the type name byte-reversed.  `unknown` is
// ours, for a tag that is none of the four.
enum ImageType { osos = 0, rsrc = 1, aupd = 2, hibe = 3, unknown = 4 };
int image_type_of_tag(const uint8_t* tag);

struct Header {
    bool has_banner = false;
    bool has_tag = false;
    uint16_t format_version = 0;
    uint64_t diroffset = 0;  // the directory's position: the field plus 0x200, in 64 bits
};
// `sector` holds at least kHeaderBytesUsed bytes.
Header read_header(const uint8_t* sector);

// The whole sectors that hold `entries` directory entries from diroffset:
// where they begin, how many bytes they span, and where the first entry lies
// in them.  The ten-entry window may cross into the next sector; whoever
// reads the directory reads directory_window(), which covers every sector
// the window touches, and whoever rewrites it rewrites the sectors of every
// entry it knows.
struct Span {
    uint64_t position;
    uint64_t bytes;
    uint64_t first_entry;
};
Span directory_span(uint64_t diroffset, uint64_t sector_size, int entries);
inline Span directory_window(uint64_t diroffset, uint64_t sector_size) {
    return directory_span(diroffset, sector_size, kMaxEntries);
}

struct Entry {
    int type = unknown;
    uint8_t tag[4] = {};
    uint32_t id = 0, devOffset = 0, len = 0, addr = 0, entryOffset = 0, chksum = 0, vers = 0, loadAddr = 0;
};
Entry decode_entry(const uint8_t* slot);

// The run of entries from `first_entry` of `bytes` (size bytes read from the
// disk): at most ten, ending at the first slot without "!ATA" or one that
// does not lie whole inside the bytes.  Returns how many were decoded into
// entries[0..].
int decode_directory(const uint8_t* bytes, size_t size, size_t first_entry, Entry (&entries)[kMaxEntries]);

// Where devOffset counts from: the partition start for format 2 with two or
// more images, its second sector otherwise.
inline uint64_t image_base(uint16_t format_version, int images, uint64_t sector_size) {
    return format_version == 2 && images >= 2 ? 0 : sector_size;
}

// What the check of a directory needs of each entry.
struct Extent {
    uint32_t devOffset = 0;
    uint32_t len = 0;
    uint32_t entryOffset = 0;
};

// The directory's self-contradictions.  `reason` is empty for a directory
// whose entries agree; otherwise it says which images and why, numbering the
// images from 1 as the listing does.
struct Verdict {
    std::string reason;
    bool ok() const { return reason.empty(); }
};
Verdict check_directory(const Extent* images, int count, uint64_t image_base, uint64_t diroffset);

// An entry whose boot-loader offset lies past its length has no meaningful
// sizes; the listing says so instead of showing them.
inline bool entry_offset_past_length(uint32_t len, uint32_t entryOffset) { return entryOffset > len; }

}  // namespace formats::firmware
