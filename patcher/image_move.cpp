// The move of the images behind the main firmware (directory entries 1 ..
// nimages-1) further into the partition, to make room for a longer image 0,
// and the finishing of a move that an earlier run left half done.
//
// The region moves highest chunk first.  Every write is synchronous: a chunk
// is on the disk before the next one is read, and the next one lands on its
// source.
//
// A move of few chunks uses chunks no longer than the shift.  A chunk's
// destination then never overlaps its own source, so a transfer that fails
// or lands only in part destroys no byte that is not already at its new
// place: after any failure the region stands as "below a chunk boundary B at
// the old place, from B up at the new place", while the directory still gives
// the old places.
//
// A small shift over a long region would take one synchronous write per
// shift-sized chunk, thousands of them.  Such a move uses chunks of up to
// the buffer instead, each written first to free space beyond the region's
// new end, behind a sector that describes it (formats/move_journal.h), and
// only then to its new place, over part of its own source.  A failure while
// the chunk lands leaves the region as "below the chunk at the old place, the
// chunk in the copy, above it at the new place".
//
// Before moving, the directory's checksums tell whether the region stands
// like one of those, and at which boundary; the move then goes on from there
// instead of moving bytes that have been overwritten.
#include <algorithm>
#include <cstdio>
#include <limits>
#include <optional>
#include <vector>

#include "formats/move_journal.h"
#include "patcher/firmware_image.h"
#include "patcher/ipod_device.h"

using image_io::byte_sum;
using image_io::MovePlan;
using image_io::read_at;
using image_io::write_at;
using formats::loader::JournalChunk;

namespace {

unsigned long long hex(uint64_t v) { return static_cast<unsigned long long>(v); }

// At most the buffer, and never more than the shift (see the top of the file).
uint64_t chunk_size(const MovePlan& plan) { return formats::loader::move_chunk_size(plan.shift); }

// A move of at most this many shift-sized chunks costs a few flushes of the
// disk; a longer one goes through the copy in free space.
constexpr uint64_t kMostPlainChunks = 16;

// Where the copies of a move's chunks go: the first sector beyond the
// region's new end, which nothing of the directory describes.
struct JournalPlace {
    uint64_t position = 0;  // disk byte of the description sector
    uint64_t chunk = 0;     // the move's chunk length; 0 when the move goes without copies
};

uint64_t chunk_count(uint64_t bytes, uint64_t chunk) { return chunk == 0 ? 0 : (bytes + chunk - 1) / chunk; }

// Whether the main firmware and the directory both lie in front of the
// region, so that free space beyond the region's new end is free indeed.
bool only_region_behind(const ipod_device* ipod, const MovePlan& plan) {
    const formats::firmware::Span dir = formats::firmware::directory_span(
        static_cast<uint64_t>(ipod->diroffset), static_cast<uint64_t>(ipod->sector_size), ipod->nimages);
    const uint64_t image0_start = image_io::image_base(ipod) + ipod->directory[0].devOffset;
    return ipod->diroffset >= 0 && dir.position + dir.bytes <= plan.src_start && image0_start < plan.src_start;
}

// The copy's place and the chunk length it allows: the room between the
// region's new end and the partition's end, at most the buffer (less the
// description sector).  None when the plain move is short, the room is too
// small to make the chunks much longer than the shift, or the layout is
// not the usual one.
JournalPlace journal_place(const ipod_device* ipod, const MovePlan& plan) {
    const auto unit = static_cast<uint64_t>(ipod->sector_size);
    const uint64_t bytes = plan.bytes(), plain = chunk_count(bytes, chunk_size(plan));
    if (plain <= kMostPlainChunks || unit == 0 || plan.src_start % unit != 0 || plan.src_end % unit != 0 ||
        plan.shift % unit != 0 || !only_region_behind(ipod, plan))
        return {};
    const uint64_t position = ipod->fw_start + plan.src_end + plan.shift;
    const uint64_t part_end = ipod->fw_start + uint64_t{ipod->partitions[0].size} * unit;
    const uint64_t seek_end = static_cast<uint64_t>(std::numeric_limits<int32_t>::max()) + 1;
    const uint64_t room_end = std::min(part_end, seek_end);
    if (room_end <= position + unit) return {};
    const uint64_t room = (room_end - position - unit) / unit * unit;
    const uint64_t chunk = std::min({room, uint64_t{BUFFER_SIZE} - unit, bytes});
    if (chunk == 0 || chunk_count(bytes, chunk) * 4 > plain) return {};
    return {position, chunk};
}

// The farthest seek of a move: the first (highest) chunk's destination, or
// the last block of the read of the region at its new place.
uint64_t farthest_seek(const MovePlan& plan, uint64_t chunk) {
    uint64_t bytes = plan.src_end - plan.src_start;
    uint64_t first_chunk = std::min(bytes, chunk);
    uint64_t last_block = (bytes - 1) / BUFFER_SIZE * BUFFER_SIZE;
    return plan.shift + std::max(plan.src_end - first_chunk, plan.src_start + last_block);
}

// Every byte the move writes lies inside partition 0, and every seek of it is
// within reach; the source lies below the destination, so it is inside too.
int check_move(ipod_device* ipod, const MovePlan& plan) {
    if (plan.src_end < plan.src_start) {
        std::fprintf(stderr,
                     "[ERR]  Refusing to move images: the last image ends (0x%llx) before image 2 begins (0x%llx).\n",
                     hex(plan.src_end), hex(plan.src_start));
        return -1;
    }
    uint64_t bytes = plan.src_end - plan.src_start;
    if (check_inside_partition0(ipod, ipod->fw_start + plan.src_start + plan.shift, bytes, "the moved images") < 0)
        return -1;
    if (bytes > 0 &&
        image_io::check_seek_reach(ipod->fw_start + farthest_seek(plan, chunk_size(plan)), "the moved images") < 0)
        return -1;
    return 0;
}

void print_move_plan(const ipod_device* ipod, const MovePlan& plan) {
    std::fprintf(stderr, "[INFO] Need to move images 2-%d forward %08llx bytes\n", ipod->nimages, hex(plan.shift));
    std::fprintf(stderr, "[VERB] src_start     = %08llx\n", hex(plan.src_start));
    std::fprintf(stderr, "[VERB] src_end       = %08llx\n", hex(plan.src_end));
    std::fprintf(stderr, "[VERB] dest_start    = %08llx\n", hex(plan.src_start + plan.shift));
    std::fprintf(stderr, "[VERB] dest_end      = %08llx\n", hex(plan.src_end + plan.shift));
    std::fprintf(stderr, "[VERB] bytes to copy = %08llx\n", hex(plan.src_end - plan.src_start));
}

// Copies one chunk that ends at src_end to its place shift bytes further on.
int move_chunk(ipod_device* ipod, uint64_t src_end, uint64_t chunk, uint64_t shift) {
    uint64_t from = src_end - chunk;
    if (verbose) {
        std::fprintf(stderr, "[VERB] Copying %08llx bytes from %08llx to %08llx (absolute %08llx to %08llx)\n",
                     hex(chunk), hex(from), hex(from + shift), hex(from + ipod->fw_start),
                     hex(from + shift + ipod->fw_start));
    }
    if (read_at(ipod, ipod->fw_start + from, chunk) < 0) return -1;
    return write_at(ipod, ipod->fw_start + from + shift, chunk);
}

// The same through the copy: the chunk, behind its description, goes to the
// journal place first and then to its new place.
int move_chunk_through_copy(ipod_device* ipod, const MovePlan& plan, const JournalPlace& journal, uint64_t src_end,
                            uint64_t chunk) {
    const uint64_t from = src_end - chunk, unit = static_cast<uint64_t>(ipod->sector_size);
    if (verbose) {
        std::fprintf(stderr, "[VERB] Copying %08llx bytes from %08llx to %08llx (absolute %08llx to %08llx)\n",
                     hex(chunk), hex(from), hex(from + plan.shift), hex(from + ipod->fw_start),
                     hex(from + plan.shift + ipod->fw_start));
    }
    // The chunk is read to the buffer behind room for its description.
    if (image_io::read_at_buffer(ipod, ipod->fw_start + from, unit, chunk) < 0) return -1;
    std::fill(sector_buffer, sector_buffer + unit, 0);
    const JournalChunk record{plan.src_start, plan.src_end, plan.shift, from - plan.src_start, chunk,
                              formats::loader::chunk_digest(sector_buffer + unit, chunk)};
    formats::loader::encode_journal_chunk(record, sector_buffer);
    if (write_at(ipod, journal.position, unit + chunk) < 0) return -1;
    return image_io::write_at_buffer(ipod, ipod->fw_start + from + plan.shift, unit, chunk);
}

// The chunk boundaries of a move of `length` bytes, highest first, counted
// from the region's start; the last is 0.
std::vector<uint64_t> chunk_boundaries(uint64_t length, uint64_t chunk) {
    std::vector<uint64_t> boundaries;
    for (uint64_t at = length; at > 0;) {
        at -= std::min(chunk, at);
        boundaries.push_back(at);
    }
    return boundaries;
}

// An image to be moved, counted from the region's start, and its checksum.
struct ImageSpan {
    uint64_t start;
    uint64_t end;
    uint32_t chksum;
};

// The images to be moved, when the region's state can be told from their
// checksums: every image lies inside the region, and the region and the shift
// are whole sectors (otherwise no read of it could be whole sectors either).
bool images_to_check(const ipod_device* ipod, const MovePlan& plan, std::vector<ImageSpan>* images) {
    auto unit = static_cast<uint64_t>(ipod->sector_size);
    if (plan.src_end <= plan.src_start || plan.src_start % unit != 0 || plan.shift % unit != 0) return false;
    uint64_t base = image_io::image_base(ipod);
    for (int i = 1; i < ipod->nimages; i++) {
        const image_entry& entry = ipod->directory[i];
        uint64_t start = base + entry.devOffset, end = start + entry.len;
        if (start < plan.src_start || end > plan.src_end) return false;
        images->push_back({start - plan.src_start, end - plan.src_start, entry.chksum});
    }
    return true;
}

// Byte sums of the region from its start up to each of a few points, as it
// stands at the old or at the new place: the sum of any byte range between
// two points is then one subtraction.  In 64 bits, so nothing wraps before
// the comparison with a 32-bit checksum.
class RegionSums {
public:
    RegionSums(const std::vector<uint64_t>& boundaries, const std::vector<ImageSpan>& images, uint64_t length) {
        points_ = boundaries;
        points_.push_back(length);
        points_.push_back(0);
        for (const ImageSpan& image : images) {
            points_.push_back(image.start);
            points_.push_back(image.end);
        }
        std::sort(points_.begin(), points_.end());
        points_.erase(std::unique(points_.begin(), points_.end()), points_.end());
    }

    // Reads the region of `length` bytes at disk position `at` through the
    // buffer and keeps the sums of `place`.
    int read(ipod_device* ipod, uint64_t at, uint64_t length, std::vector<uint64_t>* place) {
        place->assign(points_.size(), 0);
        uint64_t total = 0, summed_to = 0;
        size_t next = 0;
        for (uint64_t block = 0; block < length; block += BUFFER_SIZE) {
            uint64_t count = std::min<uint64_t>(BUFFER_SIZE, length - block);
            if (read_at(ipod, at + block, count) < 0) return -1;
            for (; next < points_.size() && points_[next] <= block + count; next++) {
                total += byte_sum(sector_buffer + (summed_to - block), points_[next] - summed_to);
                summed_to = points_[next];
                (*place)[next] = total;
            }
            total += byte_sum(sector_buffer + (summed_to - block), block + count - summed_to);
            summed_to = block + count;
        }
        return 0;
    }

    // The old place with [from, to) replaced by the bytes of a copy, which
    // must start and end on points.
    std::vector<uint64_t> with_copy(uint64_t from, uint64_t to, const uint8_t* copy) const {
        std::vector<uint64_t> place(points_.size());
        const uint64_t before = sum_to(old_place, from);
        const uint64_t copy_total = image_io::byte_sum(copy, to - from);
        for (size_t i = 0; i < points_.size(); i++) {
            const uint64_t p = points_[i];
            if (p <= from) place[i] = old_place[i];
            else if (p <= to) place[i] = before + image_io::byte_sum(copy, p - from);
            else place[i] = before + copy_total + old_place[i] - sum_to(old_place, to);
        }
        return place;
    }

    // The image's byte sum with its bytes below `boundary` as `below` holds
    // them (the old place, unless a copy stands in for part of it) and from
    // `boundary` up at the new place.
    uint32_t image_sum(const ImageSpan& image, uint64_t boundary, const std::vector<uint64_t>& below) const {
        uint64_t split = std::clamp(boundary, image.start, image.end);
        uint64_t sum = sum_to(below, split) - sum_to(below, image.start);
        if (split < image.end) sum += sum_to(new_place, image.end) - sum_to(new_place, split);
        return static_cast<uint32_t>(sum);
    }
    uint32_t image_sum(const ImageSpan& image, uint64_t boundary) const {
        return image_sum(image, boundary, old_place);
    }

    std::vector<uint64_t> old_place, new_place;

private:
    uint64_t sum_to(const std::vector<uint64_t>& place, uint64_t point) const {
        return place[std::lower_bound(points_.begin(), points_.end(), point) - points_.begin()];
    }

    std::vector<uint64_t> points_;  // sorted, counted from the region's start
};

bool every_image_sums_right(const RegionSums& sums, const std::vector<ImageSpan>& images, uint64_t boundary) {
    return std::all_of(images.begin(), images.end(),
                       [&](const ImageSpan& image) { return sums.image_sum(image, boundary) == image.chksum; });
}

bool every_image_sums_right(const RegionSums& sums, const std::vector<ImageSpan>& images, uint64_t boundary,
                            const std::vector<uint64_t>& below) {
    return std::all_of(images.begin(), images.end(), [&](const ImageSpan& image) {
        return sums.image_sum(image, boundary, below) == image.chksum;
    });
}

// The description of the chunk a journal place holds, when it belongs to
// this move and its chunk fits the buffer: read into the buffer.  -1 when the
// read fails.
int read_journal_record(ipod_device* ipod, const MovePlan& plan, const JournalPlace& journal,
                        std::optional<JournalChunk>* record) {
    record->reset();
    if (journal.chunk == 0) return 0;
    if (read_at(ipod, journal.position, static_cast<uint64_t>(ipod->sector_size)) < 0) return -1;
    std::optional<JournalChunk> found = formats::loader::decode_journal_chunk(sector_buffer);
    if (found && found->belongs_to(plan) && found->length > 0 && found->length <= journal.chunk) *record = found;
    return 0;
}

// Reads the copy with its description into the buffer, the chunk behind the
// first sector, and says in `whole` whether the chunk is whole.  -1 when the
// read fails.
int read_journal_chunk(ipod_device* ipod, const JournalPlace& journal, const JournalChunk& record, bool* whole) {
    const auto unit = static_cast<uint64_t>(ipod->sector_size);
    if (read_at(ipod, journal.position, unit + record.length) < 0) return -1;
    std::optional<JournalChunk> again = formats::loader::decode_journal_chunk(sector_buffer);
    *whole = again && again->digest == record.digest &&
             formats::loader::chunk_digest(sector_buffer + unit, record.length) == record.digest;
    return 0;
}

// Where the move begins, counted from the region's start: its end, unless an
// earlier run of this same move stopped on the way.  A copy that finishes a
// chunk is tried first, then the boundaries from the highest (least moved)
// down; when none fits (a firmware whose checksums follow another rule), the
// whole region is moved.  `from_copy` says that the chunk below the start
// must first be put in place from the copy.
int find_move_start(ipod_device* ipod, const MovePlan& plan, uint64_t chunk, const JournalPlace& journal,
                    uint64_t* start, bool* from_copy) {
    uint64_t length = plan.src_end - plan.src_start;
    *start = length;
    *from_copy = false;
    std::vector<ImageSpan> images;
    if (!images_to_check(ipod, plan, &images)) return 0;
    std::vector<uint64_t> boundaries = chunk_boundaries(length, chunk);
    std::optional<JournalChunk> record;
    if (read_journal_record(ipod, plan, journal, &record) < 0) return -1;
    std::vector<uint64_t> points = boundaries;
    if (record) points.insert(points.end(), {record->from, record->from + record->length});
    RegionSums sums(points, images, length);
    if (sums.read(ipod, ipod->fw_start + plan.src_start, length, &sums.old_place) < 0) return -1;
    if (every_image_sums_right(sums, images, length)) return 0;  // every image at its recorded place
    if (sums.read(ipod, ipod->fw_start + plan.src_start + plan.shift, length, &sums.new_place) < 0) return -1;
    bool whole = false;
    if (record && read_journal_chunk(ipod, journal, *record, &whole) < 0) return -1;
    if (record && whole) {
        const uint64_t top = record->from + record->length;
        const auto unit = static_cast<uint64_t>(ipod->sector_size);
        if (every_image_sums_right(sums, images, top, sums.with_copy(record->from, top, sector_buffer + unit))) {
            *start = top;
            *from_copy = true;
            return 0;
        }
    }
    for (uint64_t boundary : boundaries) {
        if (every_image_sums_right(sums, images, boundary)) {
            *start = boundary;
            return 0;
        }
    }
    return 0;
}

// Puts the chunk below `*start` in place from its copy, read anew, and
// moves `*start` down to the chunk's beginning.
int finish_chunk_from_copy(ipod_device* ipod, const MovePlan& plan, const JournalPlace& journal, uint64_t* start) {
    std::optional<JournalChunk> record;
    bool whole = false;
    if (read_journal_record(ipod, plan, journal, &record) < 0) return -1;
    if (record && read_journal_chunk(ipod, journal, *record, &whole) < 0) return -1;
    if (!record || !whole || record->from + record->length != *start) {
        std::fprintf(stderr, "[ERR]  The copy of the interrupted chunk changed while it was read.\n");
        return -1;
    }
    const auto unit = static_cast<uint64_t>(ipod->sector_size);
    if (image_io::write_at_buffer(ipod, ipod->fw_start + plan.src_start + record->from + plan.shift, unit,
                                  record->length) < 0)
        return -1;
    *start = record->from;
    return 0;
}

}  // namespace

namespace image_io {

MovePlan plan_move(const ipod_device* ipod, uint64_t shift) {
    formats::firmware::Extent images[MAX_IMAGES];
    int count = directory_extents(ipod, images);
    return formats::loader::plan_move(images, count, image_base(ipod), static_cast<uint64_t>(ipod->sector_size),
                                      shift);
}

int read_at(ipod_device* ipod, uint64_t position, uint64_t count) { return read_at_buffer(ipod, position, 0, count); }

int write_at(ipod_device* ipod, uint64_t position, uint64_t count) { return write_at_buffer(ipod, position, 0, count); }

int read_at_buffer(ipod_device* ipod, uint64_t position, uint64_t buffer_offset, uint64_t count) {
    if (ipod_seek(ipod, static_cast<int64_t>(position)) < 0) {
        std::fprintf(stderr, "[ERR]  Seek failed\n");
        return -1;
    }
    int wanted = static_cast<int>(count);
    int got = ipod_read(ipod, sector_buffer + buffer_offset, wanted);
    if (got < 0) {
        std::perror("[ERR]  Read failed\n");
        return -1;
    }
    if (got < wanted) {
        std::fprintf(stderr, "[ERR]  Short read - requested %d bytes, received %d\n", wanted, got);
        return -1;
    }
    return 0;
}

int write_at_buffer(ipod_device* ipod, uint64_t position, uint64_t buffer_offset, uint64_t count) {
    if (ipod_seek(ipod, static_cast<int64_t>(position)) < 0) {
        std::fprintf(stderr, "[ERR]  Seek failed\n");
        return -1;
    }
    int wanted = static_cast<int>(count);
    int put = ipod_write(ipod, sector_buffer + buffer_offset, wanted);
    if (put < 0) {
        std::perror("[ERR]  Write failed\n");
        return -1;
    }
    if (put < wanted) {
        std::fprintf(stderr, "[ERR]  Short write - requested %d bytes, received %d\n", wanted, put);
        return -1;
    }
    return 0;
}

int check_moved_offsets(const ipod_device* ipod, uint64_t shift) {
    for (int i = 1; i < ipod->nimages; i++) {
        if (ipod->directory[i].devOffset + shift > std::numeric_limits<uint32_t>::max()) {
            std::fprintf(stderr, "[ERR]  Refusing to move images: image %d would start beyond 4 GiB.\n", i + 1);
            return -1;
        }
    }
    return 0;
}

}  // namespace image_io

int diskmove(ipod_device* ipod, uint32_t delta) {
    if (ipod->nimages < 2 || delta == 0) return 0;  // nothing lies behind the main firmware, or nothing moves
    MovePlan plan = image_io::plan_move(ipod, delta);
    if (check_move(ipod, plan) < 0) return -1;
    if (verbose) print_move_plan(ipod, plan);
    const JournalPlace journal = journal_place(ipod, plan);
    if (journal.chunk != 0 &&
        check_inside_partition0(ipod, journal.position, ipod->sector_size + journal.chunk, "the copy of a chunk") < 0)
        return -1;
    if (verbose && journal.chunk != 0)
        std::fprintf(stderr, "[VERB] Chunks of %08llx bytes, each kept at %08llx while it moves\n",
                     hex(journal.chunk), hex(journal.position - ipod->fw_start));
    uint64_t chunk = journal.chunk != 0 ? journal.chunk : chunk_size(plan);
    uint64_t length = plan.src_end - plan.src_start, start = length;
    bool from_copy = false;
    if (find_move_start(ipod, plan, chunk, journal, &start, &from_copy) < 0) return -1;
    if (start < length || from_copy)
        std::fprintf(stderr,
                     "[INFO] Finishing an interrupted image move: %08llx of %08llx bytes are at their new place "
                     "already\n",
                     hex(length - start), hex(length));
    if (from_copy && finish_chunk_from_copy(ipod, plan, journal, &start) < 0) return -1;
    // Highest chunk first: where source and destination overlap, every chunk
    // is read before the chunk above it lands on it.
    for (uint64_t src_end = plan.src_start + start; src_end > plan.src_start;) {
        uint64_t count = std::min(chunk, src_end - plan.src_start);
        int moved = journal.chunk != 0 ? move_chunk_through_copy(ipod, plan, journal, src_end, count)
                                       : move_chunk(ipod, src_end, count, plan.shift);
        if (moved < 0) return -1;
        src_end -= count;
    }
    return 0;
}
