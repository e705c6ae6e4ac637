/*
 * Computes SHA-256 over input that arrives in pieces of any size. Bytes that do not fill a 64-byte
 * block wait in pending_, while full blocks go to compress, which tries the processor's
 * instructions and falls back to the portable rounds. Both block functions advance the same eight
 * state words and must give equal results. Finishing feeds the padding through update like
 * ordinary data, which changes the state, so an object yields one digest.
 */
#include "formats/sha256.h"

#include <algorithm>
#include <cstring>

#if defined(__x86_64__) && defined(__GNUC__)
#include <cpuid.h>
#include <immintrin.h>
#define QUORBEL_SHA_INSTRUCTIONS 1
#endif

namespace formats {
namespace {

// The portable rounds take these one at a time, the SHA instructions four at a time from index 4 *
// i, so the order matters to both.
constexpr uint32_t kRoundConstants[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2,
};

constexpr uint32_t rotate_right(uint32_t x, int n) { return (x >> n) | (x << (32 - n)); }

uint32_t load_be32(const uint8_t* p) {
    return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | uint32_t{p[3]};
}

}  // namespace

namespace sha256_blocks {

// The rounds keep the message schedule in a ring of sixteen words and are
// unrolled whole, so that the schedule and the working variables live in
// registers: with the address checks of the test build, array accesses in
// this loop would cost more than the arithmetic.
void portable(std::array<uint32_t, 8>& state, const uint8_t* blocks, size_t count) {
    for (; count > 0; --count, blocks += 64) {
        uint32_t w[16];
#pragma GCC unroll 16
        for (int i = 0; i < 16; ++i) w[i] = load_be32(blocks + 4 * i);
        uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
        uint32_t e = state[4], f = state[5], g = state[6], h = state[7];
#pragma GCC unroll 64
        for (int i = 0; i < 64; ++i) {
            // Slot i & 15 still holds the word from sixteen rounds back, so += supplies that term
            // of the schedule. For i = 16, slot 0 holds word 0 and gains word 9 and the mixed
            // words 1 and 14. This must come before the round below reads the slot.
            if (i >= 16) {
                const uint32_t w15 = w[(i - 15) & 15], w2 = w[(i - 2) & 15];
                const uint32_t s0 = rotate_right(w15, 7) ^ rotate_right(w15, 18) ^ (w15 >> 3);
                const uint32_t s1 = rotate_right(w2, 17) ^ rotate_right(w2, 19) ^ (w2 >> 10);
                w[i & 15] += s0 + w[(i - 7) & 15] + s1;
            }
            const uint32_t s1 = rotate_right(e, 6) ^ rotate_right(e, 11) ^ rotate_right(e, 25);
            const uint32_t choice = (e & f) ^ (~e & g);
            const uint32_t t1 = h + s1 + choice + kRoundConstants[i] + w[i & 15];
            const uint32_t s0 = rotate_right(a, 2) ^ rotate_right(a, 13) ^ rotate_right(a, 22);
            const uint32_t majority = (a & b) ^ (a & c) ^ (b & c);
            const uint32_t t2 = s0 + majority;
            h = g;
            g = f;
            f = e;
            e = d + t1;
            d = c;
            c = b;
            b = a;
            a = t1 + t2;
        }
        state[0] += a;
        state[1] += b;
        state[2] += c;
        state[3] += d;
        state[4] += e;
        state[5] += f;
        state[6] += g;
        state[7] += h;
    }
}

#ifdef QUORBEL_SHA_INSTRUCTIONS
namespace {

bool processor_has_sha_instructions() {
    unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
    // Leaf 7 carries the SHA bit; the call returns 0 when the processor does not offer that leaf.
    if (!__get_cpuid_count(7, 0, &eax, &ebx, &ecx, &edx)) return false;
    const bool sha = (ebx >> 29) & 1;
    if (!__get_cpuid(1, &eax, &ebx, &ecx, &edx)) return false;
    const bool ssse3 = (ecx >> 9) & 1, sse41 = (ecx >> 19) & 1;
    // The block function also uses byte shuffles and blends from SSSE3 and SSE4.1, so the SHA bit
    // alone is not enough to enter it.
    return sha && ssse3 && sse41;
}

// The processor's rounds work on the state as two halves, ABEF and CDGH, and
// take the message four words at a time; each group of four words after the
// first four is made from the four groups before it.
__attribute__((target("sha,ssse3,sse4.1"))) void sha_instruction_blocks(std::array<uint32_t, 8>& state,
                                                                         const uint8_t* blocks, size_t count) {
    // Reverses the bytes inside each 32-bit word, because the message is big-endian and the
    // registers load little-endian.
    const __m128i byte_swap = _mm_set_epi64x(0x0c0d0e0f08090a0bULL, 0x0405060700010203ULL);
    __m128i dcba = _mm_loadu_si128(reinterpret_cast<const __m128i*>(&state[0]));
    __m128i hgfe = _mm_loadu_si128(reinterpret_cast<const __m128i*>(&state[4]));
    // Register names list the words from the highest lane to the lowest. Swapping neighbours turns
    // dcba into cdab and reversing turns hgfe into efgh; the next two steps join their halves into
    // abef and cdgh.
    const __m128i cdab = _mm_shuffle_epi32(dcba, 0xB1);
    const __m128i efgh = _mm_shuffle_epi32(hgfe, 0x1B);
    __m128i abef = _mm_alignr_epi8(cdab, efgh, 8);
    __m128i cdgh = _mm_blend_epi16(efgh, cdab, 0xF0);
    for (; count > 0; --count, blocks += 64) {
        const __m128i abef_before = abef, cdgh_before = cdgh;
        __m128i group[4];
#pragma GCC unroll 16
        for (int i = 0; i < 16; ++i) {
            // For i of 4 and more this slot still holds the group from four steps back, which the
            // schedule needs as input before it is overwritten.
            __m128i& words = group[i & 3];
            if (i < 4) {
                words = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(blocks + 16 * i)),
                                         byte_swap);
            } else {
                const __m128i& last = group[(i - 1) & 3];
                // The four words that lie seven places before the new ones. For i = 4 the new
                // words are 16 to 19, and this picks 9 to 11 from group 2 and 12 from group 3.
                const __m128i seventh_back = _mm_alignr_epi8(last, group[(i - 2) & 3], 4);
                words = _mm_sha256msg2_epu32(
                    _mm_add_epi32(_mm_sha256msg1_epu32(words, group[(i - 3) & 3]), seventh_back), last);
            }
            __m128i message = _mm_add_epi32(
                words, _mm_loadu_si128(reinterpret_cast<const __m128i*>(&kRoundConstants[4 * i])));
            // Each instruction does two rounds and returns the new ABEF; the old ABEF then serves
            // as CDGH. The two variables therefore swap roles here and swap back two lines on, so
            // the names are right again after four rounds.
            cdgh = _mm_sha256rnds2_epu32(cdgh, abef, message);
            // The instruction reads its round inputs from the low two lanes, so the upper pair is
            // moved down for rounds three and four.
            message = _mm_shuffle_epi32(message, 0x0E);
            abef = _mm_sha256rnds2_epu32(abef, cdgh, message);
        }
        abef = _mm_add_epi32(abef, abef_before);
        cdgh = _mm_add_epi32(cdgh, cdgh_before);
    }
    // Undoes the rearrangement made before the loop, so that the state is back in the plain a to h
    // order that the portable code and finish read.
    const __m128i feba = _mm_shuffle_epi32(abef, 0x1B);
    const __m128i dchg = _mm_shuffle_epi32(cdgh, 0xB1);
    dcba = _mm_blend_epi16(feba, dchg, 0xF0);
    hgfe = _mm_alignr_epi8(dchg, feba, 8);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(&state[0]), dcba);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(&state[4]), hgfe);
}

}  // namespace

bool with_sha_instructions(std::array<uint32_t, 8>& state, const uint8_t* blocks, size_t count) {
    // The processor is asked once, on the first call. A false return leaves the state untouched,
    // so the caller can run the portable rounds on the same blocks.
    static const bool available = processor_has_sha_instructions();
    if (!available) return false;
    sha_instruction_blocks(state, blocks, count);
    return true;
}
#else
bool with_sha_instructions(std::array<uint32_t, 8>&, const uint8_t*, size_t) { return false; }
#endif

}  // namespace sha256_blocks

Sha256::Sha256()
    : state_{0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a, 0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19} {}

// The processor's SHA instructions where it has them: several times faster.
void Sha256::compress(const uint8_t* blocks, size_t count) {
    if (!sha256_blocks::with_sha_instructions(state_, blocks, count)) sha256_blocks::portable(state_, blocks, count);
}

// Between calls pending_length_ stays below 64. With 10 bytes pending and 70 coming in, 54
// complete the block, which is compressed, and the last 16 are kept.
void Sha256::update(const void* data, size_t length) {
    const uint8_t* bytes = static_cast<const uint8_t*>(data);
    total_length_ += length;
    if (pending_length_ > 0) {
        const size_t take = std::min(length, pending_.size() - pending_length_);
        // The test keeps memcpy from being called with a null pointer when an empty update passes
        // one.
        if (take > 0) std::memcpy(pending_.data() + pending_length_, bytes, take);
        pending_length_ += take;
        bytes += take;
        length -= take;
        // Still short of a block: the input is used up, and going on would overwrite the pending
        // bytes' count below.
        if (pending_length_ < pending_.size()) return;
        compress(pending_.data(), 1);
        pending_length_ = 0;
    }
    const size_t whole = length / pending_.size();  // whole blocks straight from the input
    if (whole > 0) compress(bytes, whole);
    bytes += whole * pending_.size();
    length -= whole * pending_.size();
    if (length > 0) std::memcpy(pending_.data(), bytes, length);
    pending_length_ = length;
}

std::array<uint8_t, 32> Sha256::finish() {
    // Taken before the padding, because update adds the padding bytes to total_length_ too.
    const uint64_t bit_length = total_length_ * 8;
    const uint8_t marker = 0x80;
    update(&marker, 1);
    // Zeros run until 8 bytes of a block are left for the length. A 55-byte message needs none
    // after the marker; a 60-byte one fills its block with three and puts 56 more in the next.
    const uint8_t zero = 0;
    while (pending_length_ != 56) update(&zero, 1);
    uint8_t length_bytes[8];
    for (int i = 0; i < 8; ++i) length_bytes[i] = static_cast<uint8_t>(bit_length >> (56 - 8 * i));
    update(length_bytes, 8);
    std::array<uint8_t, 32> digest{};
    // Each state word is written with its highest byte first, as the standard orders the digest.
    for (int i = 0; i < 8; ++i)
        for (int j = 0; j < 4; ++j) digest[4 * i + j] = static_cast<uint8_t>(state_[i] >> (24 - 8 * j));
    return digest;
}

std::string Sha256::finish_hex() {
    static const char kDigits[] = "0123456789abcdef";
    std::string text;
    for (uint8_t byte : finish()) {
        text += kDigits[byte >> 4];
        text += kDigits[byte & 15];
    }
    return text;
}

std::string sha256_hex(const void* data, size_t length) {
    Sha256 digest;
    digest.update(data, length);
    return digest.finish_hex();
}

}  // namespace formats
