// Our SHA-256 against the system's (libcrypto, through the platform layer's
// Sha256Digest that the backup uses) over the bytes a backup digests: the
// 98,703,360-byte system area of a 5.5G, in the backup's 4 MiB chunks.
// Prints the best of a few rounds of each, in MB/s, and checks that both
// give the same digest.

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "formats/sha256.h"
#include "platform/sha256_digest.h"

namespace {

constexpr size_t kArea = 98'703'360;
constexpr size_t kChunk = 4u << 20;
constexpr int kRounds = 5;

std::string ours(const std::vector<uint8_t>& bytes) {
    formats::Sha256 sha;
    for (size_t done = 0; done < bytes.size(); done += kChunk)
        sha.update(bytes.data() + done, std::min(kChunk, bytes.size() - done));
    return sha.finish_hex();
}

std::string system_digest(const std::vector<uint8_t>& bytes) {
    platform::Sha256Digest sha;
    for (size_t done = 0; done < bytes.size(); done += kChunk)
        sha.update(bytes.data() + done, std::min(kChunk, bytes.size() - done));
    return sha.finish_hex();
}

template <typename Digest>
double best_mb_per_s(const std::vector<uint8_t>& bytes, Digest digest, std::string& result) {
    double best = 0;
    for (int round = 0; round < kRounds; ++round) {
        const auto start = std::chrono::steady_clock::now();
        result = digest(bytes);
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        best = std::max(best, static_cast<double>(bytes.size()) / seconds / 1e6);
    }
    return best;
}

}  // namespace

int main() {
    std::vector<uint8_t> bytes(kArea);
    uint32_t state = 12345;
    for (uint8_t& byte : bytes) byte = static_cast<uint8_t>((state = state * 1103515245u + 12345u) >> 24);
    std::string a, b;
    const double own = best_mb_per_s(bytes, ours, a);
    const double lib = best_mb_per_s(bytes, system_digest, b);
    std::printf("SHA-256 of %zu bytes in %zu-byte chunks, best of %d rounds:\n", kArea, kChunk, kRounds);
    std::printf("  ours       %8.1f MB/s (%.2f s)\n", own, kArea / own / 1e6);
    std::printf("  libcrypto  %8.1f MB/s (%.2f s)\n", lib, kArea / lib / 1e6);
    std::printf("  the same digest: %s\n", a == b ? "yes" : "NO");
    return a == b ? 0 : 1;
}
