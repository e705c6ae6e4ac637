// SHA-256 (FIPS 180-4), fed in pieces, so that a file of any length can be
// digested one chunk at a time.  No I/O.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

namespace formats {

class Sha256 {
public:
    Sha256();
    void update(const void* data, size_t length);
    // The digest of everything fed so far; the object must not be fed again.
    std::array<uint8_t, 32> finish();
    // The same, as 64 lower-case hexadecimal digits.
    std::string finish_hex();

private:
    void compress(const uint8_t* blocks, size_t count);

    std::array<uint32_t, 8> state_;
    std::array<uint8_t, 64> pending_{};
    size_t pending_length_ = 0;
    uint64_t total_length_ = 0;  // in bytes
};

// The digest of one buffer, in hexadecimal.
std::string sha256_hex(const void* data, size_t length);

// The block function both ways, for the tests that hold them to each other:
// in portable C++, and with the processor's SHA instructions (x86-64 only;
// false when the processor has none and nothing was done).
namespace sha256_blocks {
void portable(std::array<uint32_t, 8>& state, const uint8_t* blocks, size_t count);
bool with_sha_instructions(std::array<uint32_t, 8>& state, const uint8_t* blocks, size_t count);
}  // namespace sha256_blocks

}  // namespace formats
