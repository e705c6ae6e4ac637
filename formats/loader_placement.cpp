#include "formats/loader_placement.h"

namespace formats::loader {

Placement place_loader(const firmware::Extent* images, int count, uint64_t sector_size, uint64_t loader_length) {
    Placement p{};
    p.firmware = firmware_length(images[0], sector_size);
    p.loader = loader_length;
    p.aligned_loader = align_up(loader_length, sector_size);
    p.written = p.firmware + p.aligned_loader;
    p.new_len = p.firmware + p.loader;
    // The longer image ends here (counted like devOffset); image 2 must not begin before.
    uint64_t grown_end = uint64_t{images[0].devOffset} + p.written;
    p.shift = count >= 2 && grown_end > images[1].devOffset ? grown_end - images[1].devOffset : 0;
    return p;
}

MovePlan plan_move(const firmware::Extent* images, int count, uint64_t image_base, uint64_t sector_size,
                   uint64_t shift) {
    if (count < 2) return {0, 0, shift};
    const firmware::Extent& first = images[1];
    const firmware::Extent& last = images[count - 1];
    return {image_base + first.devOffset, align_up(image_base + last.devOffset + last.len, sector_size), shift};
}

uint64_t end_after_placement(const firmware::Extent* images, int count, uint64_t image_base, uint64_t sector_size,
                             uint64_t directory_end, const Placement& placement) {
    uint64_t end = std::max(directory_end, image_base + images[0].devOffset + placement.written);
    for (int i = 1; i < count; i++)
        end = std::max(end, image_base + images[i].devOffset + align_up(images[i].len, sector_size) + placement.shift);
    return end;
}

}  // namespace formats::loader
