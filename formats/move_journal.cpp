/*
 * Turns the journal headers of an image move into bytes and back. Chunk headers and move records
 * share one form: an 8-byte tag, 64-bit little-endian fields, then a digest over both. Each public
 * function only maps a struct to a field array and hands it to the common encoder or decoder. A
 * header is accepted only if its tag and digest both match, and records are read in two forms,
 * told apart by tag.
 */
#include "formats/move_journal.h"

#include <cstring>
#include <initializer_list>

namespace formats::loader {
namespace {

// The tags are exactly 8 bytes with no terminating NUL, so they are compared and copied by size
// and not as strings.
constexpr char kChunkTag[8] = {'Q', 'R', 'B', 'L', 'M', 'O', 'V', 'E'};
constexpr char kRecordTag[8] = {'Q', 'R', 'B', 'L', 'M', 'R', 'C', '2'};
constexpr char kEarlierRecordTag[8] = {'Q', 'R', 'B', 'L', 'M', 'R', 'E', 'C'};
// Each count must match the field array built for its tag, because it also fixes where the digest
// lies.
constexpr size_t kChunkFields = 7;
constexpr size_t kRecordFields = 13;
constexpr size_t kEarlierRecordFields = 12;

void put_le64(uint8_t* at, uint64_t value) {
    for (int i = 0; i < 8; i++) at[i] = static_cast<uint8_t>(value >> (8 * i));
}

uint64_t get_le64(const uint8_t* at) {
    uint64_t value = 0;
    for (int i = 7; i >= 0; i--) value = value << 8 | at[i];
    return value;
}

// Tag, fields, digest of both; the rest of the header zero.
void encode(const char (&tag)[8], const uint64_t* fields, size_t count, uint8_t* sector) {
    std::memset(sector, 0, kJournalHeaderBytes);
    std::memcpy(sector, tag, sizeof tag);
    for (size_t i = 0; i < count; i++) put_le64(sector + 8 + 8 * i, fields[i]);
    // The digest follows the last field directly: 13 fields put it at byte 112, 12 fields at byte
    // 104. The zero bytes behind it are not covered.
    const size_t digest_at = 8 + 8 * count;
    put_le64(sector + digest_at, chunk_digest(sector, digest_at));
}

bool decode(const char (&tag)[8], const uint8_t* sector, uint64_t* fields, size_t count) {
    if (std::memcmp(sector, tag, sizeof tag) != 0) return false;
    const size_t digest_at = 8 + 8 * count;
    // Checked before a field is stored, so a failed decode leaves the caller's array untouched.
    if (get_le64(sector + digest_at) != chunk_digest(sector, digest_at)) return false;
    for (size_t i = 0; i < count; i++) fields[i] = get_le64(sector + 8 + 8 * i);
    return true;
}

// The current record has the most fields of the three forms, so this bound of 120 bytes covers the
// others too.
static_assert(8 + 8 * (kRecordFields + 1) <= kJournalHeaderBytes, "the record fits its header");

}  // namespace

uint64_t chunk_digest(const uint8_t* bytes, uint64_t count) {
    // Both constants and the order, xor and then multiply, are part of the stored format: changing
    // one would make existing headers fail to decode. Zero bytes of input return the start value.
    uint64_t digest = 0xcbf29ce484222325ull;
    for (uint64_t i = 0; i < count; i++) digest = (digest ^ bytes[i]) * 0x100000001b3ull;
    return digest;
}

uint64_t move_identity(const MovePlan& plan, uint64_t directory_before) {
    // Room for exactly four 8-byte values. They are laid out in a fixed byte order before hashing,
    // so the same plan and directory value give the same identity on any host.
    uint8_t bytes[32];
    uint64_t at = 0;
    for (uint64_t value : {plan.src_start, plan.src_end, plan.shift, directory_before}) put_le64(bytes + 8 * at++, value);
    return chunk_digest(bytes, sizeof bytes);
}

void encode_journal_chunk(const JournalChunk& chunk, uint8_t* sector) {
    const uint64_t fields[kChunkFields] = {chunk.move, chunk.src_start, chunk.src_end, chunk.shift,
                                           chunk.from, chunk.length,    chunk.digest};
    encode(kChunkTag, fields, kChunkFields, sector);
}

std::optional<JournalChunk> decode_journal_chunk(const uint8_t* sector) {
    uint64_t f[kChunkFields];
    if (!decode(kChunkTag, sector, f, kChunkFields)) return std::nullopt;
    // Filled by position, so the order must mirror the array in encode_journal_chunk and the
    // members of JournalChunk.
    return JournalChunk{f[0], f[1], f[2], f[3], f[4], f[5], f[6]};
}

void encode_move_record(const MoveRecord& r, uint8_t* sector) {
    const uint64_t fields[kRecordFields] = {r.move,          r.src_start,          r.src_end,
                                            r.shift,         r.chunk,              r.copy_position,
                                            r.moved_from,    r.directory_position, r.directory_bytes,
                                            r.directory_before, r.directory_after, r.moved_entries,
                                            r.landed};
    encode(kRecordTag, fields, kRecordFields, sector);
}

std::optional<MoveRecord> decode_move_record(const uint8_t* sector) {
    uint64_t f[kRecordFields];
    // The two tags differ, so a sector can match only one form. An earlier record lacks the
    // thirteenth field; its result carries 0 there, and the closing false tells it from a current
    // record whose stored value is 0.
    if (decode(kRecordTag, sector, f, kRecordFields))
        return MoveRecord{f[0], f[1], f[2], f[3], f[4], f[5], f[6], f[7], f[8], f[9], f[10], f[11], f[12], true};
    if (decode(kEarlierRecordTag, sector, f, kEarlierRecordFields))
        return MoveRecord{f[0], f[1], f[2], f[3], f[4], f[5], f[6], f[7], f[8], f[9], f[10], f[11], 0, false};
    return std::nullopt;
}

void encode_earlier_move_record(const MoveRecord& r, uint8_t* sector) {
    // The same order as the current record without landed, which is lost: decoding this sector
    // gives 0 for it.
    const uint64_t fields[kEarlierRecordFields] = {r.move,          r.src_start,          r.src_end,
                                                   r.shift,         r.chunk,              r.copy_position,
                                                   r.moved_from,    r.directory_position, r.directory_bytes,
                                                   r.directory_before, r.directory_after, r.moved_entries};
    encode(kEarlierRecordTag, fields, kEarlierRecordFields, sector);
}

}  // namespace formats::loader
