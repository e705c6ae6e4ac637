// The record of an image move, as the shipped skarpel meets it.
//
// An insertion that moves images (a small and a large boot loader; a move in
// chunks as long as the shift and one through the copy in free space) is
// stopped before each of its writes, by a power cut or a short write; then
// the same insertion runs again, and on another copy of the stopped disk a
// removal: every image ends byte-identical to the originals plus the loader
// (the removal: the originals), nothing outside partition 0 changes.
//
// A table of forged and corrupted records, each written for the disk's own
// directory (its digests match): every one is refused by -d and -ab with
// status 6, and the disk is unchanged to the last byte.
//
// Images made of repeated blocks, whose byte sums cannot tell a half-moved
// region from a whole one: a move stopped right after a chunk landed is
// finished from the record, never taken as whole.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "formats/move_journal.h"
#include "platform/test_hooks/fault_plan.h"
#include "tests/skarpel_robustness/compact_video.h"
#include "tests/support/disk_bytes.h"
#include "tests/support/ipod_image.h"
#include "tests/support/run_program.h"
#include "tests/support/temp_dir.h"

namespace {

using namespace compactvideo;
using testsupport::align_up;
using testsupport::byte_sum;
using testsupport::get_le32;
using testsupport::ProgramResult;

// A compact Video iPod: a 10 MiB firmware partition, image 0 of 900000 bytes
// at 0x4800, images 2..4 back to back right behind it, a small data
// partition full of a pattern.
constexpr uint64_t kImageBase = kSector;  // devOffset counts from the partition's second sector (format 3)
constexpr uint64_t kDirSector = kFwStart + 0x4000;
constexpr uint64_t kRecordSector = kFwStart + kFwBytes - kSector;
constexpr uint32_t kImage1 = 0xE1000;

testsupport::IpodImageSpec compact_video(uint32_t image1_len) { return compactvideo::spec(kImage1, image1_len); }

ProgramResult skarpel(const std::string& image, const std::vector<std::string>& options, const std::string& plan = "") {
    std::vector<std::string> args = {testsupport::bin_path("skarpel"), "0"};
    args.insert(args.end(), options.begin(), options.end());
    std::vector<std::pair<std::string, std::string>> env = {{"QUORBEL_DRIVES", image + "@2048"},
                                                            {"QUORBEL_FAULT_DEPTH", ""}};
    if (!plan.empty()) env.emplace_back("QUORBEL_FAULT_PLAN", plan);
    return testsupport::run_program(args, "", env);
}

void copy_disk(const std::string& from, const std::string& to) {
    std::filesystem::copy_file(from, to, std::filesystem::copy_options::overwrite_existing);
}

uint32_t entry(const std::string& disk, int i, size_t field) {
    return get_le32(testsupport::read_file_bytes(disk, kDirectory + 40 * i + field, 4), 0);
}

std::string whole(const std::string& disk) {
    return testsupport::digest_of_range(disk, 0, testsupport::file_size(disk));
}

std::string outside_partition0(const std::string& disk) {
    return testsupport::digest_of_range(disk, 0, kFwStart) + "/" +
           testsupport::digest_of_range(disk, kDataStart, testsupport::file_size(disk) - kDataStart);
}

bool has_sanitizer_report(const std::string& err) {
    return err.find("Sanitizer") != std::string::npos || err.find("runtime error:") != std::string::npos;
}

// Images 2..4 as the directory of `disk` places them.
std::vector<std::vector<uint8_t>> images_behind(const std::string& disk) {
    std::vector<std::vector<uint8_t>> images;
    for (int i = 1; i < 4; i++)
        images.push_back(testsupport::read_file_bytes(disk, kFwOffset + entry(disk, i, kDevOffset), entry(disk, i, kLen)));
    return images;
}

// A disk made once: the pristine image, its images behind the main firmware,
// and what outside partition 0 holds.
struct Disk {
    std::string path;
    std::vector<std::vector<uint8_t>> originals;
    std::string outside;

    Disk(const std::string& at, const testsupport::IpodImageSpec& spec,
         const std::function<void(const std::string&)>& fill = {})
        : path(at) {
        testsupport::build_ipod_image(path, spec);
        testsupport::write_file_bytes(path, kDataStart, testsupport::image_pattern(kDataBytes, 0xDA7A));
        if (fill) fill(path);
        originals = images_behind(path);
        outside = outside_partition0(path);
    }
};

// ---------------------------------------------------------------------------
// Stopped before each write, then -ab again and -d.

struct MoveKind {
    const char* name;
    uint32_t image1_len;
    uint32_t loader_len;
    bool through_copy;  // what the verbose run must say
};

// A loader of 50000 bytes moves the images by 0xC000, one of 0x24800 by
// 0x24000; a region of more than 16 such chunks goes through the copy.
const MoveKind kMoveKinds[] = {
    {"small loader, plain move", 0x40055, 50000, false},
    {"small loader, saved-copy move", 0x100055, 50000, true},
    {"large loader, plain move", 0x100055, 0x24800, false},
    {"large loader, saved-copy move", 0x300055, 0x24800, true},
};

TEST(InterruptedMoveRecord, EveryStopBeforeAWriteIsFinishedByTheInsertionAndByARemoval) {
    testsupport::TempDir dir;
    const std::string cut_disk = dir.file("cut.img"), again = dir.file("again.img"), removed = dir.file("removed.img");
    int stops = 0;
    for (const MoveKind& kind : kMoveKinds) {
        SCOPED_TRACE(kind.name);
        const Disk pristine(dir.file("pristine.img"), compact_video(kind.image1_len));
        const std::vector<uint8_t> loader_bytes = testsupport::image_pattern(kind.loader_len, 0x10AD);
        const std::string loader = dir.file("loader.bin");
        testsupport::write_whole_file(loader, loader_bytes);

        // The undisturbed insertion: its disk, and how many writes it makes.
        const std::string counts = dir.file("counts");
        std::filesystem::remove(counts);
        copy_disk(pristine.path, again);
        ProgramResult clean = testsupport::run_program(
            {testsupport::bin_path("skarpel"), "0", "-ab", loader, "-v"}, "",
            {{"QUORBEL_DRIVES", again + "@2048"}, {"QUORBEL_FAULT_DEPTH", ""}, {"QUORBEL_FAULT_COUNT", counts}});
        ASSERT_EQ(clean.exit_status, 0) << clean.err;
        ASSERT_EQ(clean.err.find("each kept at") != std::string::npos, kind.through_copy) << clean.err;
        const auto lines = platform::read_fault_count_file(counts);
        ASSERT_EQ(lines.size(), 1u);
        const int64_t writes = lines[0][platform::FaultOp::write];
        ASSERT_GE(writes, 8);
        const std::string installed = whole(again);
        EXPECT_EQ(images_behind(again), pristine.originals);

        for (int64_t n = 1; n <= writes; n++) {
            for (const char* how : {"cut", "short"}) {
                const std::string plan = "write:" + std::to_string(n) + ":" + how;
                SCOPED_TRACE(plan);
                copy_disk(pristine.path, cut_disk);
                ProgramResult stopped = skarpel(cut_disk, {"-ab", loader}, plan);
                EXPECT_NE(stopped.exit_status, 0) << stopped.err;
                EXPECT_EQ(outside_partition0(cut_disk), pristine.outside);
                copy_disk(cut_disk, again);
                copy_disk(cut_disk, removed);

                // The same insertion again: the disk an undisturbed one makes.
                ProgramResult rerun = skarpel(again, {"-ab", loader});
                EXPECT_EQ(rerun.exit_status, 0) << rerun.err;
                EXPECT_FALSE(has_sanitizer_report(rerun.err)) << rerun.err;
                EXPECT_EQ(whole(again), installed) << rerun.err;

                // A removal: the originals, the main firmware without a loader.
                ProgramResult removal = skarpel(removed, {"-d"});
                EXPECT_FALSE(has_sanitizer_report(removal.err)) << removal.err;
                if (removal.exit_status != 0) {
                    EXPECT_EQ(removal.exit_status, 6) << removal.err;
                    EXPECT_NE(removal.err.find("[ERR]  No bootloader detected.\n"), std::string::npos) << removal.err;
                }
                EXPECT_EQ(images_behind(removed), pristine.originals) << removal.err;
                EXPECT_EQ(entry(removed, 0, kEntryOffset), 0u);
                const uint32_t len0 = entry(removed, 0, kLen);
                const std::vector<uint8_t> image0 = testsupport::read_file_bytes(removed, kFwOffset + kImage0Offset, len0);
                EXPECT_EQ(std::vector<uint8_t>(image0.begin(), image0.begin() + kImage0Len),
                          testsupport::image_pattern(kImage0Len, 0));
                EXPECT_EQ(entry(removed, 0, kChksum), byte_sum(image0));
                EXPECT_EQ(outside_partition0(removed), pristine.outside);
                EXPECT_EQ(outside_partition0(again), pristine.outside);
                stops++;
            }
        }
    }
    std::printf("[ CUTS     ] %d stopped insertions, each followed by the insertion and by a removal\n", stops);
}

// ---------------------------------------------------------------------------
// Forged and corrupted records.

// The disk of the table: a small loader moves its images by 0xC000 in chunks
// as long as the shift (the plain move of kMoveKinds[0]).
constexpr uint32_t kShift = 0xC000;
constexpr uint32_t kTableImage1Len = 0x40055;

// The record a careful forger writes for the disk's own directory: every
// field as skarpel's own move with `shift` would write it, the digests of the
// directory before and after included, then changed by the case.
struct Forgery {
    const char* name;
    uint64_t shift;
    std::function<void(formats::loader::MoveRecord&)> change;
    const char* says;  // a piece of the refusal's first line
    bool directory_moved = false;  // the record says the directory already gives the new places
};

formats::loader::MoveRecord forge(const std::string& disk, uint64_t shift, bool directory_moved) {
    formats::loader::MoveRecord r{};
    uint64_t src_end = 0;
    for (int i = 1; i < 4; i++)
        src_end = std::max<uint64_t>(src_end, kImageBase + align_up(uint64_t{entry(disk, i, kDevOffset)} + entry(disk, i, kLen), kSector));
    r.src_start = kImageBase + entry(disk, 1, kDevOffset);
    r.src_end = src_end;
    r.shift = shift;
    // A move of few chunks goes in chunks as long as the shift (at most the
    // buffer), without a copy.
    r.chunk = std::min<uint64_t>(shift, 0x800000);
    r.copy_position = 0;
    r.moved_from = r.src_end - r.src_start;
    r.directory_position = 0x4000;
    r.directory_bytes = kSector;
    r.moved_entries = 0b1110;
    std::vector<uint8_t> dir = testsupport::read_file_bytes(disk, kDirSector, kSector);
    r.directory_before = formats::loader::chunk_digest(dir.data(), dir.size());
    for (int i = 1; i < 4; i++) {
        const size_t field = 0x200 + 40 * i + kDevOffset;
        testsupport::put_le32(dir, field, get_le32(dir, field) + static_cast<uint32_t>(shift));
    }
    r.directory_after = formats::loader::chunk_digest(dir.data(), dir.size());
    if (directory_moved) std::swap(r.directory_before, r.directory_after);
    r.move = formats::loader::move_identity(r.plan(), r.directory_before);
    return r;
}

void plant(const std::string& disk, const formats::loader::MoveRecord& r) {
    std::vector<uint8_t> sector(kSector, 0);
    formats::loader::encode_move_record(r, sector.data());
    testsupport::write_file_bytes(disk, kRecordSector, sector);
}

TEST(ForgedMoveRecord, EveryRecordThatFailsTheChecksIsRefusedWithNothingWritten) {
    using formats::loader::MoveRecord;
    const uint64_t kRegion = 0x59000;  // images 2..4: 0x40800 + 0x10800 + 0x8000
    const Forgery forgeries[] = {
        // The field case: a shift that takes the images past the partition.
        {"shift past the partition's end", kFwBytes, nullptr, "do not lie inside partition 0"},
        {"shift onto the record's sector", kFwBytes - kImageBase - kImage1 - kRegion, nullptr,
         "they would reach the firmware partition's last sector"},
        {"shift past 32 bits", 0x100000000ull, nullptr, "its shift is not one a directory entry can take"},
        {"region past the partition's end", kShift,
         [](MoveRecord& r) { r.src_end = kFwBytes + 0x10000; }, "its region is not the region"},
        {"region ending before it begins", kShift, [](MoveRecord& r) { r.src_end = r.src_start - kSector; },
         "its region is not the region"},
        {"progress beyond the region", kShift, [](MoveRecord& r) { r.moved_from = r.src_end - r.src_start + kShift; },
         "its progress is not a chunk boundary"},
        {"progress between two chunk boundaries", kShift, [](MoveRecord& r) { r.moved_from -= kSector; },
         "its progress is not a chunk boundary"},
        {"a zero chunk length", kShift, [](MoveRecord& r) { r.chunk = 0; }, "its chunk length"},
        {"a huge chunk length", kShift, [](MoveRecord& r) { r.chunk = uint64_t{1} << 40; }, "its chunk length"},
        {"a copy place over the images", kShift, [](MoveRecord& r) { r.copy_position = r.src_start; },
         "its copy place"},
        {"a copy place in the data partition", kShift, [](MoveRecord& r) { r.copy_position = kFwBytes + kSector; },
         "its copy place"},
        {"other moved entries", kShift, [](MoveRecord& r) { r.moved_entries = 0b1111; }, "its moved entries"},
        {"a landed chunk that is not at its new place", kShift, [](MoveRecord& r) { r.moved_from -= kShift; },
         "the chunk its record says landed last is not at its new place"},
        {"a finished move whose shift is past the partition's end", kFwBytes, [](MoveRecord& r) { r.moved_from = 0; },
         "do not lie inside partition 0", true},
        {"a finished move with progress left", kShift, nullptr, "Refusing to clear the record of an image move", true},
    };
    testsupport::TempDir dir;
    const Disk pristine(dir.file("pristine.img"), compact_video(kTableImage1Len));
    const std::string loader = dir.file("loader.bin"), forged = dir.file("forged.img"), disk = dir.file("disk.img");
    testsupport::write_whole_file(loader, testsupport::image_pattern(50000, 0x10AD));
    for (const Forgery& f : forgeries) {
        SCOPED_TRACE(f.name);
        copy_disk(pristine.path, forged);
        MoveRecord r = forge(forged, f.shift, f.directory_moved);
        if (f.change) f.change(r);
        plant(forged, r);
        const std::string before = whole(forged);
        // The listing tells of it, and writes nothing.
        ProgramResult listing = skarpel(forged, {"-l"});
        EXPECT_EQ(listing.exit_status, 0) << listing.err;
        EXPECT_NE(listing.err.find("[INFO] The firmware partition's last sector holds a record of an image move "),
                  std::string::npos)
            << listing.err;
        EXPECT_NE(listing.err.find(f.says), std::string::npos) << listing.err;
        EXPECT_EQ(listing.err.find("finishes it first"), std::string::npos) << listing.err;
        EXPECT_EQ(whole(forged), before);
        for (const std::vector<std::string>& action : {std::vector<std::string>{"-d"}, {"-ab", loader}}) {
            SCOPED_TRACE(action[0]);
            copy_disk(forged, disk);
            ProgramResult o = skarpel(disk, action);
            EXPECT_EQ(o.exit_status, 6) << o.err;
            EXPECT_FALSE(has_sanitizer_report(o.err)) << o.err;
            EXPECT_NE(o.err.find(f.says), std::string::npos) << o.err;
            EXPECT_NE(o.err.find("[ERR]  The record of an interrupted image move in the firmware partition's last "
                                 "sector is refused, so nothing was written."),
                      std::string::npos)
                << o.err;
            EXPECT_EQ(o.err.find("No bootloader detected"), std::string::npos) << o.err;
            EXPECT_EQ(outside_partition0(disk), pristine.outside) << "a byte outside partition 0 changed";
            EXPECT_EQ(whole(disk), before) << "the refused record's disk changed";
        }
    }
    // The same record unchanged is this disk's move, about to start: it is
    // finished (the images move by the record's shift), and -d then finds no
    // loader.
    copy_disk(pristine.path, disk);
    plant(disk, forge(disk, kShift, false));
    ProgramResult o = skarpel(disk, {"-d"});
    EXPECT_EQ(o.exit_status, 6) << o.err;
    EXPECT_NE(o.err.find("[INFO] The interrupted image move is finished.\n[ERR]  No bootloader detected.\n"),
              std::string::npos)
        << o.err;
    EXPECT_EQ(images_behind(disk), pristine.originals);
    EXPECT_EQ(entry(disk, 1, kDevOffset), kImage1 + kShift);
    EXPECT_EQ(outside_partition0(disk), pristine.outside);
}

// ---------------------------------------------------------------------------
// Images of repeated blocks.

// Images 2..4 made of 2048-byte blocks, each a rotation of one block (block k
// of the region rotated by k mod 5): every block sums alike, so every image
// sums to its checksum however whole blocks of the region are shuffled, while
// a shift of 0xC000 (24 blocks) puts other bytes in every block.  A move
// stopped right after any chunk landed, and before its progress was recorded,
// leaves images that still match their checksums at the old places; the rerun
// finishes the move from the record.
TEST(InterruptedMoveRecord, ImagesOfRepeatedBlocksAreFinishedFromTheRecordNotFromTheirSums) {
    const std::vector<uint8_t> block = testsupport::image_pattern(kSector, 0xB10C);
    testsupport::IpodImageSpec spec = compact_video(0x40000);
    spec.images[2].len = 0x10000;
    spec.images[3].len = 0x8000;
    uint32_t next = kImage1;
    for (size_t i = 1; i < spec.images.size(); i++) {
        spec.images[i].devOffset = next;
        spec.images[i].fill_bytes = false;
        spec.images[i].compute_chksum = false;
        spec.images[i].chksum = byte_sum(block) * (spec.images[i].len / static_cast<uint32_t>(kSector));
        next += spec.images[i].len;
    }
    const uint64_t region = next - kImage1;
    auto fill = [&](const std::string& path) {
        std::vector<uint8_t> bytes;
        for (uint64_t k = 0; k < region / kSector; k++) {
            const size_t turn = (k % 5) * 409;
            bytes.insert(bytes.end(), block.begin() + turn, block.end());
            bytes.insert(bytes.end(), block.begin(), block.begin() + turn);
        }
        testsupport::write_file_bytes(path, kFwOffset + kImage1, bytes);
    };
    testsupport::TempDir dir;
    const Disk pristine(dir.file("pristine.img"), spec, fill);
    for (int i = 1; i < 4; i++) ASSERT_EQ(byte_sum(pristine.originals[i - 1]), spec.images[i].chksum);
    const std::string loader = dir.file("loader.bin"), disk = dir.file("disk.img");
    testsupport::write_whole_file(loader, testsupport::image_pattern(50000, 0x10AD));
    copy_disk(pristine.path, disk);
    ASSERT_EQ(skarpel(disk, {"-ab", loader}).exit_status, 0);
    const std::string installed = whole(disk);
    // Writes: 1 the record; then for chunk k (of 0x58000 / 0xC000, so 8) its
    // landing (2k) and its progress (2k + 1).  Stopped before each progress.
    const int64_t chunks = static_cast<int64_t>((region + kShift - 1) / kShift);
    ASSERT_EQ(chunks, 8);
    for (int64_t n = 3; n <= 2 * chunks + 1; n += 2) {
        const std::string plan = "write:" + std::to_string(n) + ":cut";
        SCOPED_TRACE(plan);
        copy_disk(pristine.path, disk);
        EXPECT_NE(skarpel(disk, {"-ab", loader}, plan).exit_status, 0);
        std::vector<std::vector<uint8_t>> left = images_behind(disk);
        for (int i = 1; i < 4; i++) EXPECT_EQ(byte_sum(left[i - 1]), spec.images[i].chksum) << "the sums cannot tell";
        ProgramResult rerun = skarpel(disk, {"-ab", loader});
        EXPECT_EQ(rerun.exit_status, 0) << rerun.err;
        EXPECT_NE(rerun.err.find("[INFO] Finishing an interrupted image move: "), std::string::npos) << rerun.err;
        EXPECT_EQ(images_behind(disk), pristine.originals);
        EXPECT_EQ(whole(disk), installed);
        EXPECT_EQ(outside_partition0(disk), pristine.outside);
    }
}

}  // namespace
