/*
 * Works out the layout after a boot loader is appended to the main firmware. Placement comes first
 * and yields the shift; the move plan takes that shift and adds the region to copy, and the end
 * calculation uses the placement to tell how much of the partition is needed. All of them pick the
 * images to move by the same test, so they agree on which ones those are.
 */
#include "formats/loader_placement.h"

namespace formats::loader {

uint32_t entries_behind_main(const firmware::Extent* images, int count) {
    uint32_t entries = 0;
    for (int i = 1; i < count; i++)
        if (lies_behind_main(images, i)) entries |= 1u << i;
    return entries;
}

// Needs at least one image. With 512-byte sectors, a main image at 512 of 1000 bytes without a
// loader, and a 600-byte loader, F is 1024, A is 1024 and new_len is 1624. The grown image ends at
// 2560, so an image at 2048 gives a shift of 512.
Placement place_loader(const firmware::Extent* images, int count, uint64_t sector_size, uint64_t loader_length) {
    Placement p{};
    p.firmware = firmware_length(images[0], sector_size);
    p.loader = loader_length;
    p.aligned_loader = align_up(loader_length, sector_size);
    p.written = p.firmware + p.aligned_loader;
    p.new_len = p.firmware + p.loader;
    // The longer image ends here (counted like devOffset); no image behind it may begin before.
    const uint64_t grown_end = uint64_t{images[0].devOffset} + p.written;
    for (int i = 1; i < count; i++) {
        // The comparison also keeps the unsigned subtraction from wrapping when an image already
        // lies far enough away.
        if (lies_behind_main(images, i) && grown_end > images[i].devOffset)
            p.shift = std::max(p.shift, grown_end - images[i].devOffset);
    }
    return p;
}

MovePlan plan_move(const firmware::Extent* images, int count, uint64_t image_base, uint64_t sector_size,
                   uint64_t shift) {
    bool any = false;
    uint64_t start = 0, end = 0;
    for (int i = 1; i < count; i++) {
        if (!lies_behind_main(images, i)) continue;
        const uint64_t image_start = image_base + images[i].devOffset;
        const uint64_t image_end = align_up(image_start + images[i].len, sector_size);
        // The first image found sets both bounds; taking the minimum with the initial 0 would pin
        // the start to 0.
        start = any ? std::min(start, image_start) : image_start;
        end = any ? std::max(end, image_end) : image_end;
        any = true;
    }
    return any ? MovePlan{start, end, shift} : MovePlan{0, 0, shift};
}

uint64_t end_after_placement(const firmware::Extent* images, int count, uint64_t image_base, uint64_t sector_size,
                             uint64_t directory_end, const Placement& placement) {
    uint64_t end = std::max(directory_end, image_base + images[0].devOffset + placement.written);
    for (int i = 1; i < count; i++) {
        const uint64_t moved = lies_behind_main(images, i) ? placement.shift : 0;
        end = std::max(end, image_base + images[i].devOffset + align_up(images[i].len, sector_size) + moved);
    }
    return placement.shift > 0 ? end + sector_size : end;
}

}  // namespace formats::loader
