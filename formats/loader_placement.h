// Where a boot loader goes when it is appended to the main firmware image
// (directory entry 0), how far the images behind it must move for it, and
// the region that move copies.  Lengths and positions in 64 bits.
#pragma once

#include <algorithm>
#include <cstdint>

#include "formats/firmware_directory.h"

namespace formats::loader {

// The patching tool's one transfer buffer: image 0 with its boot loader is
// put together in it, and an image move goes through it.
inline constexpr uint64_t kTransferBufferSize = 0x800000;

// x rounded up to whole sectors (a power of two).
inline uint64_t align_up(uint64_t x, uint64_t sector_size) { return (x + sector_size - 1) & ~(sector_size - 1); }

// F: where the boot loader begins inside image 0.  A present boot loader is
// replaced in place, behind the firmware it follows.
inline uint64_t firmware_length(const firmware::Extent& main, uint64_t sector_size) {
    return main.entryOffset != 0 ? main.entryOffset : align_up(main.len, sector_size);
}

struct Placement {
    uint64_t firmware;        // F
    uint64_t loader;          // L
    uint64_t aligned_loader;  // A
    uint64_t written;         // F + A: what is written at image 0's place
    uint64_t new_len;         // F + L: image 0's new len
    uint64_t shift;           // how far images 2..n move; 0 when nothing moves
    bool fits_buffer() const { return written <= kTransferBufferSize; }
};

// The images a longer main firmware pushes further on: every image that
// begins behind the main firmware's start, in whatever order the directory
// lists them (images[0] is the main firmware).  An image in front of it is
// never in its way and stays where it is.
inline bool lies_behind_main(const firmware::Extent* images, int i) {
    return i >= 1 && images[i].devOffset > images[0].devOffset;
}
// Those images as a set of directory entries: bit i for entry i.
uint32_t entries_behind_main(const firmware::Extent* images, int count);

// images[0] is the main firmware.  The shift is what the first image behind
// it on the disk must move for the longer image 0.
Placement place_loader(const firmware::Extent* images, int count, uint64_t sector_size, uint64_t loader_length);

// The region an image move copies, counted from the partition start: from
// the start of the first image behind the main firmware to the furthest
// sector-aligned end of any of them, so that every image behind the main
// firmware moves with the region and none is left out.
struct MovePlan {
    uint64_t src_start;
    uint64_t src_end;
    uint64_t shift;
    uint64_t bytes() const { return src_end > src_start ? src_end - src_start : 0; }
};
MovePlan plan_move(const firmware::Extent* images, int count, uint64_t image_base, uint64_t sector_size,
                   uint64_t shift);

// The move copies the region highest chunk first, in chunks no longer than
// the shift, so that no chunk's destination overlaps its own source and a
// move stopped at any point can be told and finished.  (A move of many such
// chunks goes through a copy in free space instead: move_journal.h.)
inline uint64_t move_chunk_size(uint64_t shift) { return std::min(shift, kTransferBufferSize); }
inline uint64_t move_chunk_count(const MovePlan& plan) {
    uint64_t chunk = move_chunk_size(plan.shift);
    return chunk == 0 ? 0 : (plan.bytes() + chunk - 1) / chunk;
}

// Where the furthest image, or the directory, ends once the boot loader is in
// and the images behind it moved, counted from the partition start.  A move
// also keeps its record in the partition's last sector, beyond every image,
// so a placement that moves images needs that sector as well.
uint64_t end_after_placement(const firmware::Extent* images, int count, uint64_t image_base, uint64_t sector_size,
                             uint64_t directory_end, const Placement& placement);

}  // namespace formats::loader
