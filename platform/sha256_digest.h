// SHA-256 by the system's own implementation: libcrypto on Linux, CNG on
// Windows.  Both use the processor's SHA instructions where it has them and
// digest some 15 times faster than a portable one, fast enough that digesting
// a disk's bytes as they are read adds next to nothing to the read.
//
// The portable SHA-256 (formats/sha256.h) stays where no system library may
// be linked: the on-disk formats, which make no system call, and the
// statically linked skarpel that the installer carries.
#pragma once

#include <cstddef>
#include <memory>
#include <string>

namespace platform {

class Sha256Digest {
public:
    Sha256Digest();
    ~Sha256Digest();
    Sha256Digest(const Sha256Digest&) = delete;
    Sha256Digest& operator=(const Sha256Digest&) = delete;

    // Feeds bytes; any length, in any number of pieces.
    void update(const void* data, size_t length);
    // The digest of everything fed, as 64 lower-case hexadecimal digits, or
    // empty when the system failed at any point (no digest is then to be
    // trusted).  The object must not be fed again.
    std::string finish_hex();

private:
    struct State;
    std::unique_ptr<State> state_;
};

}  // namespace platform
