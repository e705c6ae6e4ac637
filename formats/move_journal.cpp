#include "formats/move_journal.h"

#include <cstring>


namespace formats::loader {
namespace {

constexpr char kMagic[8] = {'Q', 'R', 'B', 'L', 'M', 'O', 'V', 'E'};
constexpr size_t kFields = 6;
constexpr size_t kDigestAt = 8 + 8 * kFields;

void put_le64(uint8_t* at, uint64_t value) {
    for (int i = 0; i < 8; i++) at[i] = static_cast<uint8_t>(value >> (8 * i));
}

uint64_t get_le64(const uint8_t* at) {
    uint64_t value = 0;
    for (int i = 7; i >= 0; i--) value = value << 8 | at[i];
    return value;
}

}  // namespace

uint64_t chunk_digest(const uint8_t* bytes, uint64_t count) {
    uint64_t digest = 0xcbf29ce484222325ull;
    for (uint64_t i = 0; i < count; i++) digest = (digest ^ bytes[i]) * 0x100000001b3ull;
    return digest;
}

void encode_journal_chunk(const JournalChunk& chunk, uint8_t* sector) {
    std::memcpy(sector, kMagic, sizeof kMagic);
    const uint64_t fields[kFields] = {chunk.src_start, chunk.src_end, chunk.shift,
                                      chunk.from,      chunk.length,  chunk.digest};
    for (size_t i = 0; i < kFields; i++) put_le64(sector + 8 + 8 * i, fields[i]);
    put_le64(sector + kDigestAt, chunk_digest(sector, kDigestAt));
}

std::optional<JournalChunk> decode_journal_chunk(const uint8_t* sector) {
    if (std::memcmp(sector, kMagic, sizeof kMagic) != 0) return std::nullopt;
    if (get_le64(sector + kDigestAt) != chunk_digest(sector, kDigestAt)) return std::nullopt;
    uint64_t fields[kFields];
    for (size_t i = 0; i < kFields; i++) fields[i] = get_le64(sector + 8 + 8 * i);
    return JournalChunk{fields[0], fields[1], fields[2], fields[3], fields[4], fields[5]};
}

}  // namespace formats::loader
