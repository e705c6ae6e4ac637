// The records that make an image move safe to interrupt: the move's own
// record in the firmware partition's last sector, and the copy of the one
// chunk that is landing over its own source.  No I/O here.
//
// The move record is written before the move's first byte moves, rewritten
// after each chunk lands (its progress), and cleared once the directory gives
// the images' new places.  Any later run finds an unfinished move there,
// wherever that move's own plan put its chunks, and finishes it exactly.  The
// record is bound to the directory it was written for: it names the digests
// of the directory's sectors before and after the move, and the move's plan;
// a record whose directory or plan the disk does not show is not this disk's
// unfinished move and is never followed.  The partition's last sector is used
// only while no image lies in it, so a record is never read out of an image.
//
// A move whose chunks are longer than its shift writes each chunk partly over
// the bytes it was read from, so a write cut short would lose them.  Such a
// move first writes the chunk, behind one sector of description, to free
// space beyond the images' new end; only then does it write the chunk to its
// new place.  The description carries the move's identity, so that only a
// copy made by the move the record describes is ever written back.
//
// The record also carries the digest of the chunk that landed last, so a
// rerun reads that chunk at its new place before it follows the record: the
// recorded progress is taken as proof only when the disk shows it.  A record
// of the earlier layout ("QRBLMREC") carries no such digest; it is read, and
// finished by its recorded progress alone.
//
// Both sectors begin with an eight-byte tag ("QRBLMRC2", or "QRBLMREC" for
// the earlier record; "QRBLMOVE" for a chunk's copy), then 64-bit
// little-endian numbers, then the digest of all bytes before it; the rest of
// the sector is zero.  Digests are 64-bit FNV-1a.
#pragma once

#include <cstdint>
#include <optional>

#include "formats/loader_placement.h"

namespace formats::loader {

inline constexpr uint64_t kJournalHeaderBytes = 128;

uint64_t chunk_digest(const uint8_t* bytes, uint64_t count);

// The identity of a move: its plan together with the directory it starts from.
uint64_t move_identity(const MovePlan& plan, uint64_t directory_before);

// The copy of one chunk.
struct JournalChunk {
    uint64_t move;       // move_identity of the move it belongs to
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

// Writes the description into the first kJournalHeaderBytes of `sector`.
void encode_journal_chunk(const JournalChunk& chunk, uint8_t* sector);

// The description a sector holds, if it holds one that is whole.
std::optional<JournalChunk> decode_journal_chunk(const uint8_t* sector);

// The move record.  Positions count from the partition start.
struct MoveRecord {
    uint64_t move;  // move_identity
    uint64_t src_start;
    uint64_t src_end;
    uint64_t shift;
    uint64_t chunk;          // the move's chunk length
    uint64_t copy_position;  // where chunk copies go; 0 when the move makes none
    uint64_t moved_from;     // the region's bytes from here (counted from its start) are at their new place
    uint64_t directory_position;
    uint64_t directory_bytes;
    uint64_t directory_before;  // chunk_digest of the directory's sectors before the move
    uint64_t directory_after;   // and once the moved entries give the new places
    uint64_t moved_entries;     // bit i: directory entry i moves
    // chunk_digest of the chunk that landed last, [moved_from, moved_from +
    // its length) of the region, as it stands at its new place; 0 while
    // nothing has landed.
    uint64_t landed = 0;
    // Whether the record carries `landed`: false for a record of the earlier
    // layout, which encode_move_record never writes.
    bool proves_landing = true;

    MovePlan plan() const { return {src_start, src_end, shift}; }
    bool operator==(const MoveRecord&) const = default;
};

void encode_move_record(const MoveRecord& record, uint8_t* sector);
// Either layout; `proves_landing` tells which.
std::optional<MoveRecord> decode_move_record(const uint8_t* sector);
// The earlier layout, without `landed`: only for tests of how a rerun reads
// a record an earlier skarpel left.
void encode_earlier_move_record(const MoveRecord& record, uint8_t* sector);

// The record's place: the partition's last sector.
inline uint64_t move_record_position(uint64_t partition_bytes, uint64_t sector_size) {
    return partition_bytes >= sector_size ? partition_bytes - sector_size : 0;
}

// Whether a record can name the sectors of a firmware directory of a
// partition of `partition_bytes`: whole sectors, no more than the two that the
// ten entries' window spans, inside the partition in front of the record's
// own sector.  A record that fails this is of no directory on the disk.
inline bool names_directory_sectors(const MoveRecord& record, uint64_t partition_bytes, uint64_t sector_size) {
    const uint64_t record_at = move_record_position(partition_bytes, sector_size);
    return sector_size != 0 && record.directory_bytes != 0 && record.directory_bytes <= 2 * sector_size &&
           record.directory_bytes % sector_size == 0 && record.directory_position % sector_size == 0 &&
           record.directory_bytes <= record_at && record.directory_position <= record_at - record.directory_bytes;
}

}  // namespace formats::loader
