// The move of the images behind the main firmware further into the
// partition, to make room for a longer image 0, and the finishing of a move
// that an earlier run left unfinished.
//
// The region moves highest chunk first.  Every write is synchronous: a chunk
// is on the disk before the next one is read, and the next one lands on its
// source.
//
// Before the first byte moves, the move writes its record to the
// partition's last sector (formats/move_journal.h); after each chunk has
// landed it records how far it got; once the directory gives the images' new
// places it clears the record.  Whatever stops a move, the record tells any
// later run (of whatever writing action) exactly which chunks stand at their
// new place, so that run finishes the move before it does its own work.
//
// A move of few chunks uses chunks no longer than the shift.  A chunk's
// destination then never overlaps its own source, so the chunk below the
// recorded progress still stands whole at its old place, however its own
// landing was cut short: landing it again is always right.
//
// A small shift over a long region would take one synchronous write per
// shift-sized chunk, thousands of them.  Such a move uses chunks of up to
// the buffer instead, each written first to free space beyond the region's
// new end, behind a sector that describes it, and only then to its new
// place, over part of its own source.  A rerun lands that chunk from its
// copy when the copy is whole and belongs to the recorded move; a copy that
// is not whole was never followed by the landing, so the chunk still stands
// whole at its old place.
//
// A record is followed only when the directory is byte for byte the one it
// was written for, the move it describes is the move this directory makes
// with its shift, and that move passes every check a fresh move passes
// (check_move_writes, one function for both): so a record can never steer a
// write outside the move's own region, its copy place and the record's
// sector.  Whether the move is finished is decided from the record alone:
// its progress, proved by the digest of the chunk that landed last, read at
// its new place.  A record bound to this directory that fails any of this is
// refused with nothing written; it is never cleared or guessed around.
#include <algorithm>
#include <cstdio>
#include <limits>
#include <optional>
#include <vector>

#include "formats/move_journal.h"
#include "patcher/firmware_directory.h"
#include "patcher/image_move.h"
#include "patcher/write_bounds.h"

using formats::loader::JournalChunk;
using formats::loader::MoveRecord;
using image_io::MovePlan;

namespace {

unsigned long long hex(uint64_t v) { return static_cast<unsigned long long>(v); }

uint64_t unit_of(const ipod_device* ipod) { return static_cast<uint64_t>(ipod->disk.sector_size); }

bool is_power_of_two(uint64_t n) { return n > 0 && (n & (n - 1)) == 0; }

// At most the buffer, and never more than the shift (see the top of the file).
uint64_t chunk_size(const MovePlan& plan) { return formats::loader::move_chunk_size(plan.shift); }

// A move of at most this many shift-sized chunks costs a few flushes of the
// disk; a longer one goes through the copy in free space.
constexpr uint64_t kMostPlainChunks = 16;

// The record's sector, counted from the partition start.
uint64_t record_offset(const ipod_device* ipod) {
    const uint64_t bytes = uint64_t{ipod->partitions[0].size} * unit_of(ipod);
    return formats::loader::move_record_position(bytes, unit_of(ipod));
}
uint64_t record_position(const ipod_device* ipod) { return ipod->fw_start + record_offset(ipod); }

formats::firmware::Span directory_sectors(const ipod_device* ipod) {
    return formats::firmware::directory_span(static_cast<uint64_t>(ipod->diroffset), unit_of(ipod), ipod->nimages);
}

// Whether the partition's last sector holds none of the images nor the
// directory: only then may a move keep its record there, and only then can
// a record read there have been left by a move.
bool record_sector_is_free(const ipod_device* ipod) {
    const uint64_t unit = unit_of(ipod);
    if (!is_power_of_two(unit) || ipod->partitions[0].size < 2 || ipod->diroffset < 0) return false;
    const uint64_t at = record_offset(ipod), base = image_io::image_base(ipod);
    auto overlaps = [&](uint64_t start, uint64_t end) { return start < at + unit && at < end; };
    const formats::firmware::Span dir = directory_sectors(ipod);
    if (overlaps(dir.position, dir.position + dir.bytes)) return false;
    for (int i = 0; i < ipod->nimages && i < MAX_IMAGES; i++) {
        const uint64_t start = base + ipod->directory[i].devOffset;
        if (overlaps(start, image_io::align_up(start + ipod->directory[i].len, ipod->disk.sector_size))) return false;
    }
    return record_position(ipod) <= static_cast<uint64_t>(std::numeric_limits<int32_t>::max());
}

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
    const formats::firmware::Span dir = directory_sectors(ipod);
    const uint64_t image0_start = image_io::image_base(ipod) + ipod->directory[0].devOffset;
    return ipod->diroffset >= 0 && dir.position + dir.bytes <= plan.src_start && image0_start < plan.src_start;
}

// The copy's place and the chunk length it allows: the room between the
// region's new end and the record's sector, at most the buffer (less the
// description sector).  None when the plain move is short, the room is too
// small to make the chunks much longer than the shift, or the layout is
// not the usual one.
JournalPlace journal_place(const ipod_device* ipod, const MovePlan& plan) {
    const uint64_t unit = unit_of(ipod);
    const uint64_t bytes = plan.bytes(), plain = chunk_count(bytes, chunk_size(plan));
    if (plain <= kMostPlainChunks || unit == 0 || plan.src_start % unit != 0 || plan.src_end % unit != 0 ||
        plan.shift % unit != 0 || !only_region_behind(ipod, plan))
        return {};
    const uint64_t position = ipod->fw_start + plan.src_end + plan.shift;
    const uint64_t seek_end = static_cast<uint64_t>(std::numeric_limits<int32_t>::max()) + 1;
    const uint64_t room_end = std::min(record_position(ipod), seek_end);
    if (room_end <= position + unit) return {};
    const uint64_t room = (room_end - position - unit) / unit * unit;
    const uint64_t chunk = std::min({room, uint64_t{BUFFER_SIZE} - unit, bytes});
    if (chunk == 0 || chunk_count(bytes, chunk) * 4 > plain) return {};
    return {position, chunk};
}

// The farthest seek of a move: the first (highest) chunk's destination.
uint64_t farthest_seek(const MovePlan& plan, uint64_t chunk) {
    const uint64_t bytes = plan.src_end - plan.src_start;
    return plan.shift + plan.src_end - std::min(bytes, chunk);
}

// Every byte the move writes lies inside partition 0, in front of the
// record's sector, and every seek of it is within reach; the source lies
// below the destination, so it is inside too.  (The region runs from the
// nearest image to the furthest end, so it never ends before it begins.)
int check_move(ipod_device* ipod, const MovePlan& plan, uint64_t chunk) {
    const uint64_t bytes = plan.bytes();
    if (check_inside_partition0(ipod, ipod->fw_start + plan.src_start + plan.shift, bytes, "the moved images") < 0)
        return -1;
    if (!record_sector_is_free(ipod) || plan.src_end + plan.shift > record_offset(ipod)) {
        std::fprintf(stderr,
                     "[ERR]  Refusing to move images: they would reach the firmware partition's last sector, which "
                     "keeps the record of the move.\n");
        return -1;
    }
    if (bytes > 0 &&
        image_io::check_seek_reach(ipod->fw_start + farthest_seek(plan, chunk), "the moved images") < 0)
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

// A move as this disk's directory makes it: its plan, how it goes, and the
// record that describes it.
struct Move {
    MovePlan plan;
    JournalPlace journal;
    uint64_t chunk = 0;
    image_io::DirectorySectors directory{};
    MoveRecord record{};
};

uint32_t entries_behind_main(const ipod_device* ipod) {
    formats::firmware::Extent images[MAX_IMAGES];
    const int count = image_io::directory_extents(ipod, images);
    return formats::loader::entries_behind_main(images, count);
}

// Reads the directory's sectors and gives their digest as they stand and as
// they stand once the moved entries give their new places.
int directory_digests(ipod_device* ipod, const image_io::DirectorySectors& where, uint32_t moved, uint64_t shift,
                      uint64_t* before, uint64_t* after) {
    if (read_at(&ipod->disk, where.position, where.bytes) < 0) return -1;
    *before = formats::loader::chunk_digest(sector_buffer(ipod), where.bytes);
    formats::firmware::shift_moved_entries(sector_buffer(ipod) + where.first_entry, ipod->nimages, moved,
                                           static_cast<uint32_t>(shift));
    *after = formats::loader::chunk_digest(sector_buffer(ipod), where.bytes);
    return 0;
}

// The move this directory makes with `shift`, and its record before the
// first byte moves.  Nothing is written; the directory's sectors are read.
int describe_move(ipod_device* ipod, uint64_t shift, Move* move) {
    move->plan = image_io::plan_move(ipod, shift);
    move->journal = journal_place(ipod, move->plan);
    move->chunk = move->journal.chunk != 0 ? move->journal.chunk : chunk_size(move->plan);
    const formats::firmware::Span dir = directory_sectors(ipod);
    move->directory = {ipod->fw_start + dir.position, dir.bytes, dir.first_entry};
    const uint32_t moved = entries_behind_main(ipod);
    MoveRecord& r = move->record;
    if (directory_digests(ipod, move->directory, moved, shift, &r.directory_before, &r.directory_after) < 0)
        return -1;
    r.move = formats::loader::move_identity(move->plan, r.directory_before);
    r.src_start = move->plan.src_start;
    r.src_end = move->plan.src_end;
    r.shift = shift;
    r.chunk = move->chunk;
    r.copy_position = move->journal.chunk != 0 ? move->journal.position - ipod->fw_start : 0;
    r.moved_from = move->plan.bytes();
    r.directory_position = dir.position;
    r.directory_bytes = dir.bytes;
    r.moved_entries = moved;
    return 0;
}

// Every check a move's writes must pass before the first of them, one and
// the same for a fresh move and for finishing the move a record describes:
// the moved entries' new places fit the directory, the region's new place
// lies inside partition 0 in front of the record's sector and within a
// seek's reach, the directory may be rewritten, and the copy place lies
// between the region's new end and the record's sector.  Prints why not.
int check_move_writes(ipod_device* ipod, const Move& move) {
    image_io::DirectorySectors where{};
    if (image_io::check_moved_offsets(ipod, move.plan.shift) < 0 || check_move(ipod, move.plan, move.chunk) < 0 ||
        image_io::locate_directory(ipod, ipod->nimages, &where) < 0)
        return -1;
    if (move.chunk == 0 || move.chunk > BUFFER_SIZE) {
        std::fprintf(stderr, "[ERR]  Refusing to move images: a chunk of 0x%llx bytes does not fit the buffer.\n",
                     hex(move.chunk));
        return -1;
    }
    if (move.journal.chunk == 0) return 0;
    const uint64_t unit = unit_of(ipod), copy_end = move.journal.position + unit + move.journal.chunk;
    if (check_inside_partition0(ipod, move.journal.position, unit + move.journal.chunk, "the copy of a chunk") < 0)
        return -1;
    if (move.journal.position < ipod->fw_start + move.plan.src_end + move.plan.shift ||
        copy_end > record_position(ipod) || move.journal.chunk + unit > BUFFER_SIZE) {
        std::fprintf(stderr,
                     "[ERR]  Refusing to write the copy of a chunk: 0x%llx bytes at disk byte 0x%llx do not lie "
                     "between the moved images' new end and the firmware partition's last sector.\n",
                     hex(unit + move.journal.chunk), hex(move.journal.position));
        return -1;
    }
    return image_io::check_seek_reach(copy_end - 1, "the copy of a chunk");
}

int write_record(ipod_device* ipod, const MoveRecord& record) {
    std::fill(sector_buffer(ipod), sector_buffer(ipod) + unit_of(ipod), 0);
    formats::loader::encode_move_record(record, sector_buffer(ipod));
    return write_at(&ipod->disk, record_position(ipod), unit_of(ipod));
}

int clear_record(ipod_device* ipod) {
    std::fill(sector_buffer(ipod), sector_buffer(ipod) + unit_of(ipod), 0);
    return write_at(&ipod->disk, record_position(ipod), unit_of(ipod));
}

void print_copy(const ipod_device* ipod, uint64_t from, uint64_t chunk, uint64_t shift) {
    if (!ipod->verbose) return;
    std::fprintf(stderr, "[VERB] Copying %08llx bytes from %08llx to %08llx (absolute %08llx to %08llx)\n",
                 hex(chunk), hex(from), hex(from + shift), hex(from + ipod->fw_start),
                 hex(from + shift + ipod->fw_start));
}

// Copies one chunk that ends at src_end to its place shift bytes further on;
// *landed is the digest of its bytes.
int move_chunk(ipod_device* ipod, uint64_t src_end, uint64_t chunk, uint64_t shift, uint64_t* landed) {
    const uint64_t from = src_end - chunk;
    print_copy(ipod, from, chunk, shift);
    if (read_at(&ipod->disk, ipod->fw_start + from, chunk) < 0) return -1;
    *landed = formats::loader::chunk_digest(sector_buffer(ipod), chunk);
    return write_at(&ipod->disk, ipod->fw_start + from + shift, chunk);
}

// The same through the copy: the chunk, behind its description, goes to the
// journal place first and then to its new place.
int move_chunk_through_copy(ipod_device* ipod, const Move& move, uint64_t src_end, uint64_t chunk, uint64_t* landed) {
    const MovePlan& plan = move.plan;
    const uint64_t from = src_end - chunk, unit = unit_of(ipod);
    print_copy(ipod, from, chunk, plan.shift);
    // The chunk is read to the buffer behind room for its description.
    if (read_at_buffer(&ipod->disk, ipod->fw_start + from, unit, chunk) < 0) return -1;
    std::fill(sector_buffer(ipod), sector_buffer(ipod) + unit, 0);
    const JournalChunk description{move.record.move, plan.src_start, plan.src_end, plan.shift,
                                   from - plan.src_start, chunk,
                                   formats::loader::chunk_digest(sector_buffer(ipod) + unit, chunk)};
    formats::loader::encode_journal_chunk(description, sector_buffer(ipod));
    *landed = description.digest;
    if (write_at(&ipod->disk, move.journal.position, unit + chunk) < 0) return -1;
    return write_at_buffer(&ipod->disk, ipod->fw_start + from + plan.shift, unit, chunk);
}

// Moves what the record says still stands at its old place, highest chunk
// first, recording the progress and the landed chunk's digest after each
// chunk: where source and destination overlap, every chunk is read before
// the chunk above it lands on it.
int move_remaining_chunks(ipod_device* ipod, Move* move) {
    const MovePlan& plan = move->plan;
    for (uint64_t src_end = plan.src_start + move->record.moved_from; src_end > plan.src_start;) {
        const uint64_t count = std::min(move->chunk, src_end - plan.src_start);
        uint64_t landed = 0;
        const int moved = move->journal.chunk != 0 ? move_chunk_through_copy(ipod, *move, src_end, count, &landed)
                                                   : move_chunk(ipod, src_end, count, plan.shift, &landed);
        if (moved < 0) return -1;
        src_end -= count;
        move->record.moved_from = src_end - plan.src_start;
        move->record.landed = landed;
        move->record.proves_landing = true;
        if (write_record(ipod, move->record) < 0) return -1;
    }
    return 0;
}

// The chunk the record names next, when the journal place holds a whole copy
// of it made by this move: read into the buffer behind its description.
// The copy's first bytes must also match the chunk's source where no landing
// can have reached it (the shift's length from the chunk's start), so that
// only a copy of these very bytes is ever written back.
int read_copy_of_next_chunk(ipod_device* ipod, const Move& move, bool* usable) {
    *usable = false;
    const uint64_t unit = unit_of(ipod), top = move.record.moved_from;
    if (move.journal.chunk == 0 || top == 0) return 0;
    const uint64_t length = std::min(move.chunk, top), from = top - length;
    if (read_at(&ipod->disk, move.journal.position, unit) < 0) return -1;
    const std::optional<JournalChunk> found = formats::loader::decode_journal_chunk(sector_buffer(ipod));
    if (!found || found->move != move.record.move || !found->belongs_to(move.plan) || found->from != from ||
        found->length != length)
        return 0;
    const uint64_t prefix = std::min(move.plan.shift, length);
    if (read_at(&ipod->disk, ipod->fw_start + move.plan.src_start + from, prefix) < 0) return -1;
    const uint64_t source_prefix = formats::loader::chunk_digest(sector_buffer(ipod), prefix);
    if (read_at_buffer(&ipod->disk, move.journal.position, 0, unit + length) < 0) return -1;
    *usable = formats::loader::chunk_digest(sector_buffer(ipod) + unit, length) == found->digest &&
              formats::loader::chunk_digest(sector_buffer(ipod) + unit, prefix) == source_prefix &&
              formats::loader::decode_journal_chunk(sector_buffer(ipod)).has_value();
    return 0;
}

// Lands the chunk that was in flight from its copy, when there is one.
int land_chunk_from_copy(ipod_device* ipod, Move* move) {
    bool usable = false;
    if (read_copy_of_next_chunk(ipod, *move, &usable) < 0) return -1;
    if (!usable) return 0;
    const uint64_t length = std::min(move->chunk, move->record.moved_from);
    const uint64_t from = move->record.moved_from - length;
    if (write_at_buffer(&ipod->disk, ipod->fw_start + move->plan.src_start + from + move->plan.shift,
                                  unit_of(ipod), length) < 0)
        return -1;
    move->record.moved_from = from;
    move->record.landed = formats::loader::chunk_digest(sector_buffer(ipod) + unit_of(ipod), length);
    move->record.proves_landing = true;
    return write_record(ipod, move->record);
}

// The directory's moved entries give their new places, then the record goes.
int finish_move(ipod_device* ipod, Move* move, image_io::DirectoryFailureReport report) {
    if (move_remaining_chunks(ipod, move) < 0) return -1;
    image_io::EntryUpdate moved{0, 0, 0, false, static_cast<uint32_t>(move->plan.shift), false,
                                static_cast<uint32_t>(move->record.moved_entries)};
    if (image_io::rewrite_directory(ipod, move->directory, moved, report) < 0) return -1;
    return clear_record(ipod);
}

// What the record in the last sector says of this disk.
//   none        no record there (or the sector may not hold one);
//   foreign     a record of another directory: not this disk's move, ignored;
//   finished    the directory already gives the new places: only the record is left;
//   unfinished  this directory's unfinished move, as this directory makes it;
//   mismatched  written for this directory, yet not a move this directory makes.
enum class RecordState { none, foreign, finished, unfinished, mismatched };

struct RecordReading {
    RecordState state = RecordState::none;
    MoveRecord found{};      // the record as the sector holds it
    const char* why = "";    // for a mismatched record: what does not agree
};

// Whether the record's progress is a chunk boundary of its move: the chunks
// run down from the region's end, so every boundary but the region's start
// lies a whole number of chunks below its end.
bool on_chunk_boundary(uint64_t moved_from, uint64_t bytes, uint64_t chunk) {
    return moved_from == 0 || (chunk != 0 && moved_from <= bytes && (bytes - moved_from) % chunk == 0);
}

// Reads the record, when the last sector may hold one, and tells what it
// describes.  An unfinished move is described into `move` as this directory
// makes it, with the record's progress.  Nothing is written and nothing is
// printed; every read is of the directory and the record's sector.
int read_record_state(ipod_device* ipod, RecordReading* reading, Move* move) {
    *reading = {};
    if (ipod->nimages < 2 || ipod->nimages > MAX_IMAGES || !record_sector_is_free(ipod)) return 0;
    if (read_at(&ipod->disk, record_position(ipod), unit_of(ipod)) < 0) return -1;
    const std::optional<MoveRecord> decoded = formats::loader::decode_move_record(sector_buffer(ipod));
    if (!decoded) return 0;
    const MoveRecord& found = reading->found = *decoded;
    reading->state = RecordState::foreign;
    formats::firmware::Extent images[MAX_IMAGES];
    const int count = image_io::directory_extents(ipod, images);
    if (!formats::firmware::check_directory(images, count, image_io::image_base(ipod),
                                            static_cast<uint64_t>(ipod->diroffset))
             .ok())
        return 0;
    const formats::firmware::Span dir = directory_sectors(ipod);
    const uint64_t partition = uint64_t{ipod->partitions[0].size} * unit_of(ipod);
    if (!formats::loader::names_directory_sectors(found, partition, unit_of(ipod)) ||
        found.directory_position != dir.position || found.directory_bytes != dir.bytes)
        return 0;
    if (read_at(&ipod->disk, ipod->fw_start + dir.position, dir.bytes) < 0) return -1;
    const uint64_t now = formats::loader::chunk_digest(sector_buffer(ipod), dir.bytes);
    if (found.directory_before != now) {
        if (found.directory_after == now) reading->state = RecordState::finished;
        return 0;
    }
    // Written for this very directory: from here on a record that does not
    // describe the move this directory makes is refused, never ignored.
    reading->state = RecordState::mismatched;
    if (found.shift == 0 || found.shift > std::numeric_limits<uint32_t>::max()) {
        reading->why = "its shift is not one a directory entry can take";
        return 0;
    }
    if (describe_move(ipod, found.shift, move) < 0) return -1;
    const MoveRecord& mine = move->record;
    const uint64_t bytes = move->plan.bytes();
    if (found.src_start != mine.src_start || found.src_end != mine.src_end)
        reading->why = "its region is not the region of the images behind the main firmware";
    else if (found.moved_entries != mine.moved_entries)
        reading->why = "its moved entries are not the entries behind the main firmware";
    else if (found.chunk != mine.chunk)
        reading->why = "its chunk length is not the one this move uses";
    else if (found.copy_position != mine.copy_position)
        reading->why = "its copy place is not the free space beyond the moved images";
    else if (found.move != mine.move || found.directory_after != mine.directory_after)
        reading->why = "its digests do not describe this move";
    else if (found.moved_from > bytes || !on_chunk_boundary(found.moved_from, bytes, mine.chunk))
        reading->why = "its progress is not a chunk boundary of the region";
    else {
        move->record.moved_from = found.moved_from;
        move->record.landed = found.landed;
        move->record.proves_landing = found.proves_landing;
        reading->state = RecordState::unfinished;
    }
    return 0;
}

// A record whose directory already gives the new places is cleared only when
// the move it describes passes the checks a fresh move passes, its region
// inside the partition and every chunk landed.
int check_finished_record(ipod_device* ipod, const MoveRecord& r) {
    const uint64_t partition = uint64_t{ipod->partitions[0].size} * unit_of(ipod);
    if (r.src_start > r.src_end || r.src_end > partition || r.shift == 0 ||
        r.shift > std::numeric_limits<uint32_t>::max() || r.chunk == 0 || r.chunk > BUFFER_SIZE ||
        r.moved_from != 0) {
        std::fprintf(stderr, "[ERR]  Refusing to clear the record of an image move: it does not describe a move "
                             "inside the firmware partition that has finished.\n");
        return -1;
    }
    return check_move(ipod, r.plan(), r.chunk);
}

// The length of the chunk that landed last, from the recorded progress up:
// a whole chunk, but for the region's lowest chunk, which is what remains.
uint64_t landed_length(const Move& move) {
    const uint64_t bytes = move.plan.bytes(), from = move.record.moved_from;
    if (from != 0 || move.chunk == 0) return std::min(move.chunk, bytes - from);
    const uint64_t rest = bytes % move.chunk;
    return rest != 0 ? rest : std::min(move.chunk, bytes);
}

// Whether the chunk the record says landed last stands at its new place:
// later landings, the copies and the directory never write there, so a
// record a move wrote always finds it.  A record of the earlier layout
// carries no digest; its progress stands alone.
int landed_chunk_is_there(ipod_device* ipod, const Move& move, bool* there) {
    *there = true;
    const uint64_t bytes = move.plan.bytes(), from = move.record.moved_from;
    if (!move.record.proves_landing || from >= bytes) return 0;
    const uint64_t length = landed_length(move);
    if (read_at(&ipod->disk, ipod->fw_start + move.plan.src_start + from + move.plan.shift, length) < 0) return -1;
    *there = formats::loader::chunk_digest(sector_buffer(ipod), length) == move.record.landed;
    return 0;
}

// Whether the unfinished move a record describes may be followed: every
// check a fresh move passes, then the proof of the recorded progress, all by
// reading.  Prints why not.
enum class Verdict { follow, refuse, unreadable };

Verdict judge_unfinished_move(ipod_device* ipod, const Move& move) {
    if (check_move_writes(ipod, move) < 0) return Verdict::refuse;
    bool there = false;
    if (landed_chunk_is_there(ipod, move, &there) < 0) {
        std::fprintf(stderr, "[ERR]  Could not read the chunk the record of an interrupted image move says landed "
                             "last, so nothing was written.\n");
        return Verdict::unreadable;
    }
    if (!there) {
        std::fprintf(stderr,
                     "[ERR]  Refusing to finish an interrupted image move: the chunk its record says landed last "
                     "is not at its new place (0x%llx bytes at disk byte 0x%llx).\n",
                     hex(landed_length(move)),
                     hex(ipod->fw_start + move.plan.src_start + move.record.moved_from + move.plan.shift));
        return Verdict::refuse;
    }
    return Verdict::follow;
}

}  // namespace

namespace image_io {

MovePlan plan_move(const ipod_device* ipod, uint64_t shift) {
    formats::firmware::Extent images[MAX_IMAGES];
    int count = directory_extents(ipod, images);
    return formats::loader::plan_move(images, count, image_base(ipod), static_cast<uint64_t>(ipod->disk.sector_size),
                                      shift);
}

int check_moved_offsets(const ipod_device* ipod, uint64_t shift) {
    const uint32_t moved = entries_behind_main(ipod);
    for (int i = 1; i < ipod->nimages; i++) {
        if ((moved >> i & 1) != 0 && ipod->directory[i].devOffset + shift > std::numeric_limits<uint32_t>::max()) {
            std::fprintf(stderr, "[ERR]  Refusing to move images: image %d would start beyond 4 GiB.\n", i + 1);
            return -1;
        }
    }
    return 0;
}

int move_images_behind_main(ipod_device* ipod, uint64_t shift, DirectoryFailureReport report) {
    if (ipod->nimages < 2 || shift == 0) return 0;  // nothing lies behind the main firmware, or nothing moves
    const MovePlan plan = plan_move(ipod, shift);
    if (plan.bytes() == 0) return 0;
    DirectorySectors where{};
    if (check_move(ipod, plan, chunk_size(plan)) < 0 || locate_directory(ipod, ipod->nimages, &where) < 0) return -1;
    if (ipod->verbose) print_move_plan(ipod, plan);
    Move move;
    if (describe_move(ipod, shift, &move) < 0 || check_move_writes(ipod, move) < 0) return -1;
    if (ipod->verbose && move.journal.chunk != 0)
        std::fprintf(stderr, "[VERB] Chunks of %08llx bytes, each kept at %08llx while it moves\n",
                     hex(move.journal.chunk), hex(move.journal.position - ipod->fw_start));
    if (write_record(ipod, move.record) < 0) return -1;
    return finish_move(ipod, &move, report);
}

}  // namespace image_io

void report_moving_images() { std::fprintf(stderr, "[INFO] Moving images to create room for new firmware...\n"); }

int diskmove(ipod_device* ipod, uint32_t delta) { return image_io::move_images_behind_main(ipod, delta, nullptr); }

int finish_interrupted_move(ipod_device* ipod) {
    RecordReading reading;
    Move move;
    auto fail = [] {
        std::fprintf(stderr,
                     "[ERR]  An interrupted image move could not be finished, so nothing else was done.  Run the "
                     "same command again to finish it.\n");
        return -1;
    };
    auto refuse = [] {
        std::fprintf(stderr,
                     "[ERR]  The record of an interrupted image move in the firmware partition's last sector is "
                     "refused, so nothing was written.  --restore puts back the system area from the installer's "
                     "backup, the record's sector with it.\n");
        return -1;
    };
    if (read_record_state(ipod, &reading, &move) < 0) {
        std::fprintf(stderr, "[ERR]  Could not tell whether an earlier image move was left unfinished, so nothing "
                             "was written.\n");
        return -1;
    }
    switch (reading.state) {
        case RecordState::none: return 0;
        case RecordState::foreign:
            if (ipod->verbose)
                std::fprintf(stderr, "[VERB] The record of a move in the partition's last sector belongs to another "
                                     "directory; it is ignored.\n");
            return 0;
        case RecordState::mismatched:
            std::fprintf(stderr,
                         "[ERR]  Refusing to finish an interrupted image move: its record was written for this "
                         "directory, but %s.\n",
                         reading.why);
            return refuse();
        case RecordState::finished:
            if (check_finished_record(ipod, reading.found) < 0) return refuse();
            return clear_record(ipod) < 0 ? fail() : 0;
        case RecordState::unfinished: break;
    }
    // Every check a fresh move passes, then the proof of the recorded
    // progress, all before the first write.
    switch (judge_unfinished_move(ipod, move)) {
        case Verdict::follow: break;
        case Verdict::refuse: return refuse();
        case Verdict::unreadable: return -1;
    }
    const uint64_t length = move.plan.bytes();
    std::fprintf(stderr,
                 "[INFO] Finishing an interrupted image move: %08llx of %08llx bytes are at their new place already\n",
                 hex(length - move.record.moved_from), hex(length));
    if (land_chunk_from_copy(ipod, &move) < 0 || finish_move(ipod, &move, nullptr) < 0) return fail();
    if (read_directory(ipod) < 0 || ipod->nimages <= 0) return fail();
    std::fprintf(stderr, "[INFO] The interrupted image move is finished.\n");
    return 0;
}

void report_interrupted_move(ipod_device* ipod) {
    RecordReading reading;
    Move move;
    if (read_record_state(ipod, &reading, &move) < 0) return;
    // The listing judges the record as a writing action would, by reading
    // alone, and says what that action would do.
    if (reading.state == RecordState::unfinished) {
        const Verdict verdict = judge_unfinished_move(ipod, move);
        if (verdict == Verdict::follow)
            std::fprintf(stderr,
                         "[INFO] An image move on this disk was interrupted; the next writing action (for example "
                         "the same command again) finishes it first.\n");
        else if (verdict == Verdict::refuse)
            std::fprintf(stderr,
                         "[INFO] The firmware partition's last sector holds a record of an image move that "
                         "writing actions refuse, as said above; --restore puts back the system area, that sector "
                         "with it.\n");
    } else if (reading.state == RecordState::finished && check_finished_record(ipod, reading.found) < 0) {
        std::fprintf(stderr,
                     "[INFO] The firmware partition's last sector holds a record of an image move that writing "
                     "actions refuse, as said above; --restore puts back the system area, that sector with it.\n");
    } else if (reading.state == RecordState::mismatched)
        std::fprintf(stderr,
                     "[INFO] The firmware partition's last sector holds a record of an image move that this "
                     "directory cannot have made (%s); writing actions refuse to run over it.\n",
                     reading.why);
}
