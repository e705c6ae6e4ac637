// SHA-256 through libcrypto's digest interface.
#include "platform/sha256_digest.h"

#include <openssl/evp.h>

namespace platform {

struct Sha256Digest::State {
    EVP_MD_CTX* context = nullptr;
    // Once set it stays set: update then does nothing and finish_hex returns an empty string.
    bool failed = false;
};

Sha256Digest::Sha256Digest() : state_(std::make_unique<State>()) {
    state_->context = EVP_MD_CTX_new();
    // A null context is caught before the init call, and the failure is kept for finish_hex to
    // report.
    state_->failed = state_->context == nullptr || EVP_DigestInit_ex(state_->context, EVP_sha256(), nullptr) != 1;
}

Sha256Digest::~Sha256Digest() { EVP_MD_CTX_free(state_->context); }

void Sha256Digest::update(const void* data, size_t length) {
    if (state_->failed || length == 0) return;
    state_->failed = EVP_DigestUpdate(state_->context, data, length) != 1;
}

std::string Sha256Digest::finish_hex() {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (state_->failed || EVP_DigestFinal_ex(state_->context, digest, &length) != 1 || length != 32) {
        state_->failed = true;
        return {};
    }
    static const char kDigits[] = "0123456789abcdef";
    std::string text;
    for (unsigned int i = 0; i < length; ++i) {
        // High half first: the byte 0xa5 gives index 10, then 5, so "a5"; 32 bytes make 64
        // characters.
        text += kDigits[digest[i] >> 4];
        text += kDigits[digest[i] & 15];
    }
    return text;
}

}  // namespace platform
