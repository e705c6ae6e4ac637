// SHA-256 through CNG (BCryptHash's provider, bcrypt.dll).
#include "platform/sha256_digest.h"

#include <windows.h>
#include <bcrypt.h>

#include <algorithm>
#include <cstdint>

namespace platform {

// Once failed is set it stays set: later updates do nothing and finish_hex returns an empty
// string.
struct Sha256Digest::State {
    BCRYPT_ALG_HANDLE algorithm = nullptr;
    BCRYPT_HASH_HANDLE hash = nullptr;
    bool failed = false;
};

namespace {

// Errors and warnings are negative as NTSTATUS; zero and positive values are success.
bool succeeded(NTSTATUS status) { return status >= 0; }

}  // namespace

// The hash is created only if the provider opened. Failure does not throw; it shows at finish_hex.
Sha256Digest::Sha256Digest() : state_(std::make_unique<State>()) {
    state_->failed =
        !succeeded(::BCryptOpenAlgorithmProvider(&state_->algorithm, BCRYPT_SHA256_ALGORITHM, nullptr, 0)) ||
        !succeeded(::BCryptCreateHash(state_->algorithm, &state_->hash, nullptr, 0, nullptr, 0, 0));
}

// The hash goes before the provider it was created from.
Sha256Digest::~Sha256Digest() {
    if (state_->hash) ::BCryptDestroyHash(state_->hash);
    if (state_->algorithm) ::BCryptCloseAlgorithmProvider(state_->algorithm, 0);
}

void Sha256Digest::update(const void* data, size_t length) {
    // CNG takes at most a ULONG's worth of bytes per call.
    const uint8_t* bytes = static_cast<const uint8_t*>(data);
    while (!state_->failed && length > 0) {
        // Pieces of at most 1 GiB: 2.5 GiB goes in as 1, 1 and 0.5.
        const ULONG piece = static_cast<ULONG>(std::min<size_t>(length, 1u << 30));
        state_->failed = !succeeded(::BCryptHashData(state_->hash, const_cast<PUCHAR>(bytes), piece, 0));
        bytes += piece;
        length -= piece;
    }
}

// Call it once, after the last update: a finished hash takes no more data.
std::string Sha256Digest::finish_hex() {
    UCHAR digest[32];
    if (state_->failed || !succeeded(::BCryptFinishHash(state_->hash, digest, sizeof digest, 0))) {
        state_->failed = true;
        return {};
    }
    static const char kDigits[] = "0123456789abcdef";
    std::string text;
    for (UCHAR byte : digest) {
        // High half first: 0x3f becomes "3f".
        text += kDigits[byte >> 4];
        text += kDigits[byte & 15];
    }
    return text;
}

}  // namespace platform
