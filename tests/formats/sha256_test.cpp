// SHA-256 against the published test vectors, fed whole and in pieces.
#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

#include "formats/sha256.h"

namespace {

struct Vector {
    std::string message;
    const char* digest;
};

const Vector kVectors[] = {
    {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
    {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
    {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
     "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
    {"abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqrlmnopqrsmnopqrstnopqrstu",
     "cf5b16a778af8380036ce59e7b0492370b249b11e8f07a51afac45037afee9d1"},
    {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
    // 55 and 56 bytes: the padding fits the last block, or needs one more.
    {std::string(55, 'a'), "9f4390f8d30c2dd92ec9f095b65e2b9ae9b0a925a5258e241c9f1e910f734318"},
    {std::string(56, 'a'), "b35439a4ac6f0948b6d6f9e3c6af0f5f590ce20f1bde7090ef7970686ec6738a"},
};

TEST(Sha256, MatchesTheStandardVectorsWholeAndInPieces) {
    for (const Vector& v : kVectors) {
        SCOPED_TRACE(v.message.substr(0, 20) + " (" + std::to_string(v.message.size()) + " bytes)");
        EXPECT_EQ(formats::sha256_hex(v.message.data(), v.message.size()), v.digest);
        formats::Sha256 pieces;
        for (size_t at = 0, step = 1; at < v.message.size(); at += step, step = step % 97 + 13)
            pieces.update(v.message.data() + at, std::min(step, v.message.size() - at));
        EXPECT_EQ(pieces.finish_hex(), v.digest);
    }
}

// The class uses the processor's SHA instructions where there are any, so
// the vectors above check that path there; the portable block function must
// then give the same state after any run of blocks.
TEST(Sha256, ThePortableBlocksAgreeWithTheProcessorsInstructions) {
    std::vector<uint8_t> bytes(64 * 40);
    uint32_t x = 2463534242u;
    for (uint8_t& byte : bytes) {
        x ^= x << 13, x ^= x >> 17, x ^= x << 5;
        byte = static_cast<uint8_t>(x);
    }
    for (size_t blocks : {1, 2, 3, 16, 40}) {
        SCOPED_TRACE(std::to_string(blocks) + " blocks");
        std::array<uint32_t, 8> portable = {1, 2, 3, 4, 0x80000000u, 0xffffffffu, 7, 8}, processor = portable;
        formats::sha256_blocks::portable(portable, bytes.data(), blocks);
        if (!formats::sha256_blocks::with_sha_instructions(processor, bytes.data(), blocks))
            GTEST_SKIP() << "this processor has no SHA instructions: the vectors checked the portable blocks";
        EXPECT_EQ(portable, processor);
    }
}

}  // namespace
