// The copy of one chunk that an image move keeps in free space of the
// firmware partition while the chunk is written over its own source.
//
// A move whose chunks are longer than its shift writes each chunk partly over
// the bytes it was read from, so a write cut short would lose them.  The move
// therefore first writes the chunk, behind one sector of description, to free
// space beyond the last image; only then does it write the chunk to its new
// place.  A rerun that finds a description naming its own move and a chunk
// whose digest matches can finish that chunk from the copy.
//
// The description sector: the eight bytes "QRBLMOVE", then six 64-bit
// little-endian numbers (the region's start and end, the shift, the chunk's
// start within the region and its length, the chunk's digest), then the
// digest of those 56 bytes; the rest of the sector is zero.  Digests are
// 64-bit FNV-1a.  No I/O here.
#pragma once

#include <cstdint>
#include <optional>

#include "formats/loader_placement.h"

namespace formats::loader {

inline constexpr uint64_t kJournalHeaderBytes = 64;

struct JournalChunk {
    uint64_t src_start;  // the move's region, as its plan gives it
    uint64_t src_end;
    uint64_t shift;
    uint64_t from;    // the chunk's start, counted from the region's start
    uint64_t length;  // its bytes, which follow the description sector
    uint64_t digest;  // chunk_digest of those bytes

    bool belongs_to(const MovePlan& plan) const {
        return src_start == plan.src_start && src_end == plan.src_end && shift == plan.shift &&
               from <= plan.bytes() && length <= plan.bytes() - from;
    }
};

uint64_t chunk_digest(const uint8_t* bytes, uint64_t count);

// Writes the description into the first kJournalHeaderBytes of `sector`.
void encode_journal_chunk(const JournalChunk& chunk, uint8_t* sector);

// The description a sector holds, if it holds one that is whole.
std::optional<JournalChunk> decode_journal_chunk(const uint8_t* sector);

}  // namespace formats::loader
