// The system's SHA-256 (what the backup digests the iPod's bytes with)
// against our own, which the restore checks them with: the two must agree on
// every length around the 64-byte block and its padding, and on a backup's
// 4 MiB chunks, fed whole or in pieces that straddle the blocks.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "formats/sha256.h"
#include "platform/sha256_digest.h"

namespace {

std::vector<uint8_t> pattern(size_t length) {
    std::vector<uint8_t> bytes(length);
    uint32_t state = static_cast<uint32_t>(length) * 2654435761u + 1;
    for (uint8_t& byte : bytes) byte = static_cast<uint8_t>((state = state * 1103515245u + 12345u) >> 24);
    return bytes;
}

std::string system_digest_in_pieces(const std::vector<uint8_t>& bytes, size_t first_piece) {
    platform::Sha256Digest digest;
    for (size_t at = 0, piece = first_piece; at < bytes.size(); at += piece, piece = piece % 113 + 7)
        digest.update(bytes.data() + at, std::min(piece, bytes.size() - at));
    return digest.finish_hex();
}

TEST(SystemSha256, AgreesWithOursAroundEveryBlockBoundary) {
    std::vector<size_t> lengths;
    for (size_t blocks : {0, 1, 2, 16})
        for (size_t offset : {0, 1, 55, 56, 57, 63})
            lengths.push_back(blocks * 64 + offset);
    constexpr size_t kBackupChunk = size_t{4} << 20;
    for (size_t length : {kBackupChunk - 1, kBackupChunk, kBackupChunk + 1}) lengths.push_back(length);
    for (size_t length : lengths) {
        SCOPED_TRACE(std::to_string(length) + " bytes");
        const std::vector<uint8_t> bytes = pattern(length);
        const std::string ours = formats::sha256_hex(bytes.data(), bytes.size());
        platform::Sha256Digest whole;
        whole.update(bytes.data(), bytes.size());
        EXPECT_EQ(whole.finish_hex(), ours);
        EXPECT_EQ(system_digest_in_pieces(bytes, 1), ours);
        EXPECT_EQ(system_digest_in_pieces(bytes, 64), ours);
    }
}

TEST(SystemSha256, GivesTheStandardDigestOfNothingAndOfAbc) {
    platform::Sha256Digest nothing;
    EXPECT_EQ(nothing.finish_hex(), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    platform::Sha256Digest abc;
    abc.update("abc", 3);
    EXPECT_EQ(abc.finish_hex(), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

}  // namespace
