/*
 * Streams a source into an already open file through one reused buffer, so memory use stays at one
 * piece however long the source is.
 */
#include "platform/portable/piece_copy.h"

#include <cerrno>
#include <vector>

namespace platform {
namespace {
constexpr size_t kPiece = 1024 * 1024;
}  // namespace

bool copy_in_pieces(const PieceReader& read_piece, FileHandle target, uint64_t most, uint64_t& copied) {
    std::vector<uint8_t> piece(kPiece);
    copied = 0;
    for (;;) {
        const int64_t got = read_piece(piece.data(), piece.size());
        if (got < 0) return false;
        if (got == 0) return true;
        // Tested before the write: a piece that would cross the limit is dropped whole, and
        // `copied` never exceeds `most`.
        if (copied + static_cast<uint64_t>(got) > most) {
            errno = EFBIG;
            return false;
        }
        if (write_file(target, piece.data(), static_cast<size_t>(got)) != got) return false;
        copied += static_cast<uint64_t>(got);
    }
}

}  // namespace platform
