// Inside the platform layer: a file copied in pieces into a new file, the
// same on every system.  Each system says how a piece of the source is read.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>

#include "platform/files.h"

namespace platform {

// Reads into the buffer, up to the count: the bytes read, 0 at the end, -1
// on an error (errno says why).
using PieceReader = std::function<int64_t(uint8_t* buffer, size_t count)>;

// Reads the whole source into `target`; EFBIG past `most` bytes.  `copied`
// counts the bytes written.
bool copy_in_pieces(const PieceReader& read_piece, FileHandle target, uint64_t most, uint64_t& copied);

}  // namespace platform
