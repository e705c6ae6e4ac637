// Bytes of a file built into the program (payloads/embed_bytes.cmake).
#pragma once

#include <cstddef>

namespace payloads {

struct EmbeddedBytes {
    const unsigned char* data;
    size_t size;
};

}  // namespace payloads
