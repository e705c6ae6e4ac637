/*
 * Works out what state an iPod's disk is in by reading it back and comparing it with what an
 * install would have put there. ReadIpod gathers the facts into an IpodReading, Judge reduces them
 * to one verdict, and DescribeReading turns both into lines of text; the last two touch no disk,
 * so they can run on any filled reading. A disk that cannot be read comes back as a non-empty
 * Outcome, while contents that are merely unknown are noted in the reading and leave the Outcome
 * empty. The long comparisons share read_span, which reads ahead while the caller's function
 * checks the bytes in hand.
 */
#include "installer/install_state.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>

#include "formats/ext2_superblock.h"
#include "formats/firmware_directory.h"
#include "formats/move_journal.h"
#include "formats/partition_table.h"
#include "formats/sector_zero.h"
#include "formats/sha256.h"
#include "formats/system_area_manifest.h"
#include "installer/appended_images.h"
#include "installer/payloads.h"
#include "platform/user_folders.h"

namespace installer {

using namespace formats::sector_zero;  // the iPod's sector zero and the installed layout
namespace {

namespace firmware = formats::firmware;

// Kept as 64 bits so that a sector number or count multiplied by it is computed in 64 bits as
// well.
constexpr uint64_t kSector = kIpodSectorSize;
// The reads of the long comparisons: few, so that the check costs little
// beyond the bytes themselves.
constexpr size_t kPiece = 4 * 1024 * 1024;
// The Linux partition's comparison says how far it has come after each
// piece: one of 2 MiB takes some 85 ms on a USB 2.0 disk, so the window that
// watches the final check is served more than ten times a second, and the
// disk waits for the comparison between pieces only 16 times.
constexpr size_t kLinuxPiece = 2 * 1024 * 1024;
constexpr uint64_t kFirmwareStart = kFirmwareFirstSector * kSector;

// `number` counts partitions from 1, while read_entry counts from 0, hence the subtraction. The
// entry's type is not looked at.
PartitionSpan span_of(const uint8_t* sector, int number) {
    const formats::mbr::Entry entry = formats::mbr::read_entry(sector, number - 1);
    return {entry.first_sector, entry.sector_count};
}

// Type, start and size must all match the installed layout. ReadIpod takes this one entry as the
// mark that tells a table the install wrote from the iPod's own, so a Linux partition placed
// elsewhere does not count.
bool is_template_linux_entry(const uint8_t* sector) {
    const formats::mbr::Entry entry = formats::mbr::read_entry(sector, kLinuxEntry - 1);
    return entry.type == 0x83 && entry.first_sector == kLinuxFirstSector && entry.sector_count == kLinuxSectors;
}

Outcome unreadable_byte(uint64_t block) {
    return "cannot read byte " + WithCommas(block) + " of the iPod: " + SystemReason();
}

// Reads [position, position + length) of the disk in whole sectors, a piece
// (of `piece` bytes, a whole number of sectors) at a time, and hands each
// piece's bytes of the span to `each` with how far into the span it begins.
// `each` returns false to stop.  While `each` works on a piece, the next one
// is read into a second buffer, so that the disk does not wait for it.
Outcome read_span(LockedDrive& drive, uint64_t position, uint64_t length,
                  const std::function<bool(const uint8_t*, size_t, uint64_t)>& each, size_t piece = kPiece) {
    // The span is widened to whole sectors for reading. With 2048-byte sectors, position 1000 and
    // length 3000 give end 4000, first 0 and read_end 4096; the callback still sees only bytes
    // 1000 to 3999.
    const uint64_t end = position + length, read_end = (end + kSector - 1) / kSector * kSector;
    const uint64_t first = position / kSector * kSector;
    // A span that fits in one piece needs no second buffer. The empty one is then left out of the
    // memory check, so that it is not mistaken for a failed allocation.
    const bool several = read_end > first + piece;
    TransferBuffer one(piece), other(several ? piece : 0);
    if (!one || (several && !other)) return "no memory to read the iPod back";
    uint8_t* buffers[2] = {one.data(), other.data()};
    auto piece_end = [&](uint64_t block) { return std::min<uint64_t>(block + piece, read_end); };
    // The first piece is read before the loop, as there is nothing to check meanwhile. An empty
    // span on a sector boundary has first equal to end: it reads nothing and the callback is not
    // called.
    if (first < end && !drive.read_at(first, buffers[0], static_cast<size_t>(piece_end(first) - first)))
        return unreadable_byte(first);
    // Declared after the two buffers, so it is destroyed before them: leaving the loop early can
    // leave a started read whose target is one of those buffers. Keep this order.
    platform::DriveRead next;
    // `current` flips between 0 and 1 to name the buffer being checked; the other one receives the
    // piece after it. `block` moves on only at the end of the body, once that next piece has
    // arrived.
    for (uint64_t block = first, current = 0; block < end; current ^= 1) {
        const uint64_t block_end = piece_end(block), next_end = piece_end(block_end);
        const size_t next_count = static_cast<size_t>(next_end - block_end);
        const bool more = block_end < end;
        const bool started = more && drive.start_read_at(block_end, buffers[current ^ 1], next_count, next);
        // The callback runs before a failed start is reported, and its own file reads may
        // overwrite errno, so the value is set aside here.
        const int start_error = more && !started ? errno : 0;
        // Clips the piece to the span, since its first and last sectors can hold bytes the caller
        // did not ask for.
        const uint64_t from = std::max(block, position), to = std::min(block_end, end);
        // The callback judges this piece before any trouble with the next one is reported. A
        // difference found here therefore ends the comparison normally, even when the following
        // piece could not be read.
        if (!each(buffers[current] + (from - block), static_cast<size_t>(to - from), from - position)) break;
        if (!more) break;
        if (!started) errno = start_error;  // the reason the start left, not what came after it
        if (!started || !LockedDrive::finish_read(next, next_count)) return unreadable_byte(block_end);
        block = block_end;
    }
    // Empty also when the callback stopped the loop. A caller that stops because of its own error
    // must keep that error itself and look at it after this returns.
    return {};
}

// The directory of the firmware partition in the backup's copy of the system area.
Outcome read_backup_directory(LockedFile& file, FirmwareDirectory& directory) {
    // The backup file is addressed like the disk, from byte 0, so kFirmwareStart finds the
    // firmware partition in it too. The messages begin with "its" because CompareImagesWithBackup
    // puts the backup's path in front of them.
    std::vector<uint8_t> sector(kSector);
    if (!file.read_at(kFirmwareStart, sector.data(), kSector)) return "its firmware header cannot be read";
    const firmware::Header header = firmware::read_header(sector.data());
    if (!header.has_banner || !header.has_tag) return "it holds no Apple firmware header";
    // The window is the run of sectors to read for the directory, positioned from the partition's
    // start; first_entry tells decode_directory where in those bytes the entries begin.
    const firmware::Span window = firmware::directory_window(header.diroffset, kSector);
    std::vector<uint8_t> sectors(window.bytes);
    if (!file.read_at(kFirmwareStart + window.position, sectors.data(), sectors.size()))
        return "its firmware directory cannot be read";
    firmware::Entry entries[firmware::kMaxEntries];
    const int count = firmware::decode_directory(sectors.data(), sectors.size(), window.first_entry, entries);
    if (count == 0) return "its firmware directory holds no image";
    for (int i = 0; i < count; ++i)
        directory.entries.push_back({entries[i].devOffset, entries[i].len, entries[i].entryOffset, entries[i].vers});
    directory.image_base = firmware::image_base(header.format_version, count, kSector);
    return {};
}

// The main firmware's own bytes: the image without an appended boot loader.
uint64_t firmware_bytes(const FirmwareEntry& entry) {
    // An entryOffset of 0 means no boot loader was appended, and one beyond the image's end cannot
    // mark a split, so both give the full length. For len 5,100,000 and entryOffset 5,000,000 the
    // result is 5,000,000.
    return entry.entryOffset != 0 && entry.entryOffset <= entry.len ? entry.entryOffset : entry.len;
}

// Compares `length` bytes of the disk at `at` with the backup file at `backup_at`.
Outcome compare_with_file(LockedDrive& drive, uint64_t at, LockedFile& file, uint64_t backup_at, uint64_t length,
                          bool& same) {
    // Starts as true so that an empty length counts as equal. It means something only when the
    // returned Outcome is empty: after a failed read it still holds the answer for the pieces
    // before.
    same = true;
    std::vector<uint8_t> theirs;
    Outcome file_problem;
    Outcome why = read_span(drive, at, length, [&](const uint8_t* bytes, size_t count, uint64_t done) {
        theirs.resize(count);
        if (!file.read_at(backup_at + done, theirs.data(), count)) {
            file_problem = "the backup cannot be read: " + SystemReason();
            return false;
        }
        same = std::memcmp(bytes, theirs.data(), count) == 0;
        return same;
    });
    // A disk error goes first. When the callback gave up on the backup file, read_span itself
    // reports nothing and file_problem holds the reason.
    return why.empty() ? file_problem : why;
}

std::string image_name(size_t index) { return "image " + std::to_string(index + 1) + " of the firmware directory"; }

std::string sectors_at(const PartitionSpan& span) {
    return "sector " + WithCommas(span.first) + ", " + WithCommas(span.count) + " sectors";
}

}  // namespace

// Names the disk the way a command line would take it, with "DISK" as a placeholder when no drive
// is known. A drive with a file_sector_size gets it appended: path /x/disk.img and size 512 give
// "/x/disk.img@512".
std::string SkarpelDiskName(const InstallSession& session) {
    if (!session.drive) return "DISK";
    if (session.drive->file_sector_size != 0)
        return session.drive->path + "@" + std::to_string(session.drive->file_sector_size);
    return session.drive->path.empty() ? session.drive->name : session.drive->path;
}

// Tells whether the firmware partition's last sector holds a move record that belongs to the
// directory now on the disk. No record, or one that does not fit, is a normal answer: `unfinished`
// stays false and the Outcome is empty. Only failed reads or lack of memory are errors.
Outcome FindUnfinishedMove(LockedDrive& drive, const uint8_t* sector_zero, bool& unfinished) {
    unfinished = false;
    const PartitionSpan partition = span_of(sector_zero, kFirmwareEntry);
    // The offsets below are counted from kFirmwareFirstSector, so a partition that starts
    // elsewhere cannot be searched with them. One of fewer than two sectors is not searched
    // either.
    if (partition.first != kFirmwareFirstSector || partition.count < 2) return {};
    const uint64_t bytes = partition.count * kSector;
    TransferBuffer sector(kSector);
    if (!sector) return "no memory to read the firmware partition's last sector";
    const uint64_t record_at = kFirmwareStart + formats::loader::move_record_position(bytes, kSector);
    if (!drive.read_at(record_at, sector.data(), kSector))
        return "cannot read the firmware partition's last sector: " + SystemReason();
    const std::optional<formats::loader::MoveRecord> record = formats::loader::decode_move_record(sector.data());
    if (!record) return {};
    // Only a record of the directory the disk holds is a move to finish; the
    // patching tool follows no other.
    if (!formats::loader::names_directory_sectors(*record, bytes, kSector)) return {};
    // The record's own size and position are used only after names_directory_sectors has accepted
    // them for this partition; moving this above that check would let any bytes on the disk choose
    // the buffer size and the read offset.
    TransferBuffer directory(static_cast<size_t>(record->directory_bytes));
    if (!directory ||
        !drive.read_at(kFirmwareStart + record->directory_position, directory.data(), directory.size()))
        return "cannot read the firmware directory: " + SystemReason();
    const uint64_t digest = formats::loader::chunk_digest(directory.data(), directory.size());
    // The directory may have been caught before or after the move rewrote it, and the move counts
    // as unfinished in both cases. A digest that matches neither belongs to some other directory,
    // and the record is ignored.
    unfinished = digest == record->directory_before || digest == record->directory_after;
    return {};
}

// Classifies the boot loader appended to the main firmware, which is the directory's first entry;
// the directory must not be empty, or at(0) throws. `digest` may be null, and is filled only when
// the loader was read to its end.
Outcome ReadLoader(LockedDrive& drive, const FirmwareDirectory& directory, const PayloadBytes& ours,
                   IpodReading::Loader& loader, uint64_t& loader_bytes, std::string* digest) {
    using Loader = IpodReading::Loader;
    const FirmwareEntry& main = directory.entries.at(0);
    loader_bytes = 0;
    if (main.entryOffset == 0) {
        loader = Loader::none;
        return {};
    }
    // Everything that is not proven to be ours counts as another loader, so `other` is set first
    // and replaced only after the whole comparison has succeeded.
    loader = Loader::other;
    if (main.entryOffset > main.len) return {};
    // The loader is the tail of the main image: len 5,100,000 with entryOffset 5,000,000 leaves
    // 100,000 bytes. The check above keeps this unsigned subtraction from wrapping around.
    loader_bytes = main.len - main.entryOffset;
    const uint64_t at = kFirmwareStart + directory.image_base + main.devOffset + main.entryOffset;
    bool same = loader_bytes == ours.size;
    // Another boot loader is described by its digest, so that the user can
    // match it with a payload set.
    formats::Sha256 sha;
    // A different length already settles the answer. The bytes are read only if they are still to
    // be compared or hashed.
    if (!same && !digest) return {};
    Outcome why = read_span(drive, at, loader_bytes, [&](const uint8_t* bytes, size_t count, uint64_t done) {
        // `same` begins as false when the lengths differ, which keeps memcmp from reading past the
        // end of `ours`. Once false it stays false.
        if (same) same = std::memcmp(bytes, ours.data + done, count) == 0;
        if (digest) sha.update(bytes, count);
        // With a digest wanted, reading goes on after the first difference, because the hash needs
        // every byte; without one it stops there.
        return same || digest != nullptr;
    });
    if (!why.empty()) return why;
    if (same) loader = Loader::ours;
    if (digest) *digest = sha.finish_hex();
    return {};
}

// Measures how far the Linux partition agrees with the root image followed by zeros. `matching`
// counts equal bytes from the start, and `length` is the total compared. A difference is no error:
// it shows as matching less than length. An empty image range leaves both at 0, which
// read_linux_partition takes to mean that no image is carried.
Outcome CompareLinuxPartition(LockedDrive& drive, const RootImageSource& source_image, uint64_t& matching,
                              uint64_t& length, const std::function<void(uint64_t, uint64_t)>& progress) {
    matching = 0;
    length = 0;
    const ImageRange& range = source_image.range;
    if (range.length() == 0) return {};
    // The image, then the zeros the install writes behind it.
    length = kLinuxPartitionBytes;
    const uint64_t image_bytes = std::min<uint64_t>(range.length(), kLinuxPartitionBytes);
    LockedFile source;
    if (!source.open(source_image.path, platform::FileMode::read, true))
        return "cannot open " + source_image.path + ": " + SystemReason();
    std::vector<uint8_t> image;
    Outcome file_problem;
    Outcome why = read_span(drive, kLinuxPartitionOffset, length, [&](const uint8_t* bytes, size_t count, uint64_t done) {
        // The buffer is zeroed first, so whatever the image does not cover is compared with zeros.
        // For a 3 MiB image and 2 MiB pieces, the second piece takes 1 MiB from the image and
        // keeps 1 MiB of zeros, and the third is all zeros.
        image.assign(count, 0);
        const size_t from_image =
            done >= image_bytes ? 0 : static_cast<size_t>(std::min<uint64_t>(count, image_bytes - done));
        if (from_image > 0 && !source.read_at(range.start + done, image.data(), from_image)) {
            file_problem = "cannot read the root image from " + source_image.path + ": " + SystemReason();
            return false;
        }
        const size_t same = first_difference(bytes, image.data(), count);
        // Exact to the byte: a first difference 10 bytes into the piece that begins at 4,194,304
        // gives 4,194,314. Progress is reported only for pieces that match whole, so it does not
        // announce the piece where the comparison ends.
        matching = done + same;
        if (same == count && progress) progress(matching, length);
        return same == count;
    }, kLinuxPiece);
    return why.empty() ? file_problem : why;
}

// An empty Outcome means that every image equals the backup's. A difference comes back as words in
// the same way as a failed read, so a caller cannot tell the two apart by type. Images are paired
// by their index in the two directories.
Outcome CompareImagesWithBackup(LockedDrive& drive, const FirmwareDirectory& now, LockedFile& file,
                                const std::string& path) {
    FirmwareDirectory before;
    if (Outcome why = read_backup_directory(file, before); !why.empty()) return "the backup " + path + ": " + why;
    if (before.entries.size() != now.entries.size())
        return "the firmware directory holds " + std::to_string(now.entries.size()) + " images, the backup " +
               std::to_string(before.entries.size());
    for (size_t i = 0; i < now.entries.size(); ++i) {
        const FirmwareEntry& was = before.entries[i];
        const FirmwareEntry& is = now.entries[i];
        // The main firmware's own bytes are followed by the boot loader, on
        // the next sector boundary.
        const uint64_t length = i == 0 ? firmware_bytes(was) : was.len;
        const uint64_t now_length = i == 0 ? firmware_bytes(is) : is.len;
        const std::string name = i == 0 ? "the main firmware (" + image_name(i) + ")" : image_name(i);
        // The main firmware may have grown by the padding up to the next sector boundary, so less
        // than one sector extra is accepted. With 2048-byte sectors, 10,000 bytes that became
        // 10,240 pass, while 12,048 do not. Testing for shorter first keeps the unsigned
        // subtraction from wrapping.
        if (i == 0 ? now_length < length || now_length - length >= kSector : now_length != length)
            return name + " is " + WithCommas(now_length) + " bytes long, the backup's " + WithCommas(length);
        bool same = true;
        // Each side is located through its own directory, since an image may lie at another offset
        // now than in the backup. Only the backup's length is compared, which leaves the main
        // firmware's padding out.
        if (Outcome why = compare_with_file(drive, kFirmwareStart + now.image_base + is.devOffset, file,
                                            kFirmwareStart + before.image_base + was.devOffset, length, same);
            !why.empty())
            return why;
        if (!same) return name + " differs from the backup's";
    }
    return {};
}

namespace {

// The superblock of the file system the install writes, to recognise it once
// it has been used.
Outcome expected_file_system(const RootImageSource& image, std::optional<formats::ext2::Superblock>& superblock) {
    // An image too short to hold a superblock is no error. `superblock` stays unset, and
    // read_linux_partition then cannot call a partition `in_use`.
    if (image.range.length() < formats::ext2::kBytesToSuperblockEnd) return {};
    std::vector<uint8_t> start(formats::ext2::kBytesToSuperblockEnd);
    LockedFile file;
    if (!file.open(image.path, platform::FileMode::read, true) || !file.read_at(image.range.start, start.data(), start.size()))
        return "cannot read the root image from " + image.path + ": " + SystemReason();
    superblock = formats::ext2::read_superblock(start.data());
    return {};
}

// Sorts the Linux partition into one state, from the strongest evidence to the weakest: a complete
// match, then a match of at least the first sector, then only the identity of the file system
// found there.
Outcome read_linux_partition(LockedDrive& drive, const RootImageSource& image, IpodReading& reading) {
    using Linux = IpodReading::Linux;
    uint64_t length = 0;
    if (Outcome why = CompareLinuxPartition(drive, image, reading.linux_matching_bytes, length); !why.empty())
        return why;
    reading.linux_image_bytes = image.range.length();
    // The superblock (the second kilobyte) says whose file system it is.
    TransferBuffer sector(kSector);
    if (!sector || !drive.read_at(kLinuxPartitionOffset, sector.data(), kSector))
        return "cannot read the Linux partition: " + SystemReason();
    // Stored before the early returns below, so the reading carries the file system that was found
    // even when there is no image to compare it with.
    reading.linux_file_system = formats::ext2::read_superblock(sector.data());
    if (length == 0) {
        reading.linux_part = Linux::not_carried;
        return {};
    }
    if (reading.linux_matching_bytes == length) {
        reading.linux_part = Linux::root_image;
        return {};
    }
    // A superblock written whole and never changed is an interrupted write;
    // a mount changes its counts and times.
    if (reading.linux_matching_bytes >= kSector) {
        reading.linux_part = Linux::partial;
        return {};
    }
    std::optional<formats::ext2::Superblock> expected;
    if (Outcome why = expected_file_system(image, expected); !why.empty()) return why;
    // Reached only when the first sector already differs from the image. No superblock at all
    // means nothing was written; a superblock that cannot be matched with the expected file system
    // makes it another one.
    if (!reading.linux_file_system)
        reading.linux_part = Linux::not_written;
    else if (expected && reading.linux_file_system->same_file_system(*expected))
        reading.linux_part = Linux::in_use;
    else
        reading.linux_part = Linux::other;
    return {};
}

}  // namespace

// Fills `reading` from the start of the disk onwards, each stage depending on the one before.
// `kind` picks the root image to compare with, as in InstallRequest. When the Outcome is not empty
// the reading is only partly filled and should not be judged.
Outcome ReadIpod(LockedDrive& drive, const InstallSession& session, int kind, IpodReading& reading) {
    using Table = IpodReading::Table;
    reading = {};
    reading.set = session.payload_set;
    reading.sector_zero.assign(kSector, 0);
    {
        TransferBuffer sector(kSector);
        if (!sector || !drive.read_at(0, sector.data(), kSector))
            return "cannot read the sector zero: " + SystemReason();
        std::memcpy(reading.sector_zero.data(), sector.data(), kSector);
    }
    const uint8_t* zero = reading.sector_zero.data();
    // A table that is not recognised is a finding, not a failure. Reading stops here because the
    // partition positions used below could not be relied on.
    if (Outcome why = CheckPresentSectorZero(zero, reading.data); !why.empty()) {
        reading.table_problem = why.words();
        return {};
    }
    reading.table = is_template_linux_entry(zero) ? Table::installed : Table::ipod_own;
    reading.firmware = span_of(zero, kFirmwareEntry);
    if (Outcome why = FindUnfinishedMove(drive, zero, reading.unfinished_move); !why.empty()) return why;
    // A firmware directory that cannot be used is noted in firmware_problem and the reading goes
    // on. ReadLoader runs only when the directory was read, as it needs the first entry.
    if (Outcome why = ReadFirmwareDirectory(drive, kFirmwareStart, reading.directory); !why.empty()) {
        reading.firmware_problem = why.words();
    } else if (Outcome why = ReadLoader(drive, reading.directory, InstallLoader(session), reading.loader,
                                        reading.loader_bytes, &reading.loader_digest);
               !why.empty()) {
        return why;
    }
    // The iPod's own table has no Linux partition to compare, so linux_part keeps its initial
    // value.
    if (reading.table != Table::installed) return {};
    RootImageSource image;
    if (Outcome why = LocateRootImage(session, kind, image); !why.empty()) return why;
    return read_linux_partition(drive, image, reading);
}

// The order of the tests is their priority. An unfinished move outranks whatever the loader looks
// like, and a foreign loader or file system outranks a missing part: the installed table with
// another loader and a partial root image gives other_payloads, not partly_installed.
IpodVerdict Judge(const IpodReading& reading) {
    using Table = IpodReading::Table;
    using Loader = IpodReading::Loader;
    using Linux = IpodReading::Linux;
    if (reading.table == Table::unknown) return IpodVerdict::unknown_layout;
    if (reading.unfinished_move) return IpodVerdict::unfinished_move;
    if (reading.loader == Loader::unreadable) return IpodVerdict::unknown_layout;
    if (reading.loader == Loader::other || reading.linux_part == Linux::other) return IpodVerdict::other_payloads;
    // Without the Linux entry in the table, a loader of ours shows that an install began, while no
    // loader at all means that nothing was installed.
    if (reading.table == Table::ipod_own)
        return reading.loader == Loader::none ? IpodVerdict::as_it_came : IpodVerdict::partly_installed;
    // A root file system that has been mounted since is still the one installed.
    const bool root_image = reading.linux_part == Linux::root_image || reading.linux_part == Linux::in_use ||
                            reading.linux_part == Linux::not_carried;
    return reading.loader == Loader::ours && root_image ? IpodVerdict::installed : IpodVerdict::partly_installed;
}

namespace {

// Whose payloads the reading was compared with: "this program's", or "the
// payload set /x/set's".
std::string whose(const IpodReading& reading) {
    return reading.set ? "the payload set " + reading.set->folder + "'s" : "this program's";
}

std::string other_file_system(const IpodReading& reading) {
    if (!reading.linux_file_system) return "another file system than " + whose(reading);
    return "another file system than " + whose(reading) + ": " + DescribeFileSystem(*reading.linux_file_system);
}

std::string installed_summary(const IpodReading& reading) {
    std::string summary = reading.set ? "installed with the payload set " + reading.set->folder + " and intact"
                                      : "installed by this program and intact";
    if (reading.linux_part == IpodReading::Linux::in_use)
        summary += "; its root file system is in use since it was installed";
    return summary;
}

// "once", "2 times": how often a file system was mounted, as a person says it.
std::string times(uint64_t count) { return count == 1 ? "once" : WithCommas(count) + " times"; }

}  // namespace

// Gives one line for each part that was read, then the summary. `verdict` should be Judge's answer
// for this same reading, since the summary's wording is built from the reading's fields under that
// assumption.
std::vector<std::string> DescribeReading(const IpodReading& reading, IpodVerdict verdict, const std::string& disk) {
    using Table = IpodReading::Table;
    using Loader = IpodReading::Loader;
    using Linux = IpodReading::Linux;
    std::vector<std::string> lines;
    switch (reading.table) {
        case Table::ipod_own:
            lines.push_back("sector zero: the iPod's own partition table (firmware partition at " +
                            sectors_at(reading.firmware) + "; data partition at " + sectors_at(reading.data) + ")");
            break;
        case Table::installed:
            lines.push_back("sector zero: the partition table this program writes (firmware partition at " +
                            sectors_at(reading.firmware) + "; Linux partition at " +
                            sectors_at({kLinuxFirstSector, kLinuxSectors}) + "; data partition at " +
                            sectors_at(reading.data) + ")");
            break;
        case Table::unknown: lines.push_back("sector zero: not a partition table this program knows: " +
                                             reading.table_problem);
    }
    // With an unknown table ReadIpod stopped before the move record, the boot loader and the Linux
    // partition, so there is nothing to say about them.
    if (reading.table != Table::unknown) {
        lines.push_back(reading.unfinished_move
                            ? "image move: an image move was left unfinished (its record is in the firmware "
                              "partition's last sector)"
                            : "image move: none left unfinished");
        switch (reading.loader) {
            case Loader::none: lines.push_back("boot loader: none in the main firmware image"); break;
            case Loader::ours:
                lines.push_back("boot loader: " + whose(reading) + ", " + WithCommas(reading.loader_bytes) +
                                " bytes, whole");
                break;
            case Loader::other:
                lines.push_back("boot loader: another one than " + whose(reading) + ", " +
                                WithCommas(reading.loader_bytes) + " bytes" +
                                (reading.loader_digest.empty() ? "" : ", SHA-256 " + reading.loader_digest));
                break;
            case Loader::unreadable: lines.push_back("boot loader: " + reading.firmware_problem);
        }
        switch (reading.linux_part) {
            case Linux::not_in_table: lines.push_back("Linux partition: none in the partition table"); break;
            case Linux::root_image:
                lines.push_back("Linux partition: " + whose(reading) + " root image, " +
                                WithCommas(reading.linux_image_bytes) + " bytes, whole" +
                                (reading.linux_image_bytes < reading.linux_matching_bytes
                                     ? ", and zeros to the partition's end"
                                     : ""));
                break;
            case Linux::in_use:
                // The file system can be dereferenced here because read_linux_partition sets
                // `in_use` only after it has found a superblock.
                lines.push_back("Linux partition: " + whose(reading) + " root file system (same UUID and creation "
                                "time), in use since it was installed (mounted " +
                                times(reading.linux_file_system->mount_count) + ")");
                break;
            case Linux::partial:
                lines.push_back("Linux partition: only the first " + WithCommas(reading.linux_matching_bytes) +
                                " bytes are " + whose(reading) + " root image");
                break;
            case Linux::other: lines.push_back("Linux partition: " + other_file_system(reading)); break;
            case Linux::not_written: lines.push_back("Linux partition: the root image was not written"); break;
            case Linux::not_carried:
                lines.push_back("Linux partition: not compared (this installer carries no root image)");
        }
    }
    std::string summary;
    switch (verdict) {
        case IpodVerdict::as_it_came: summary = "as it came: nothing of this program is on it"; break;
        case IpodVerdict::installed: summary = installed_summary(reading); break;
        case IpodVerdict::other_payloads:
            // The parenthesis opened here is closed two steps later, with or without the payload
            // set's words. Both parts foreign and no set give "installed with other payloads
            // (another boot loader and another root file system)".
            summary = "installed with other payloads (";
            if (reading.loader == Loader::other) summary += "another boot loader";
            if (reading.loader == Loader::other && reading.linux_part == Linux::other) summary += " and ";
            if (reading.linux_part == Linux::other) summary += "another root file system";
            summary += reading.set ? " than the payload set's)" : ")";
            break;
        case IpodVerdict::partly_installed: {
            // Each part goes into one of the two lists. The installed table, our loader and a
            // partial root image give "the partition table and the boot loader are written, the
            // rest of the root image is missing", followed by the advice to run the installer
            // again.
            std::vector<std::string> have, lack;
            (reading.table == Table::installed ? have : lack).push_back("the partition table");
            (reading.loader == Loader::ours ? have : lack).push_back("the boot loader");
            if (reading.table == Table::installed)
                (reading.linux_part == Linux::root_image || reading.linux_part == Linux::in_use ? have : lack)
                    .push_back(reading.linux_part == Linux::partial ? "the rest of the root image" : "the root image");
            else
                lack.push_back("the root image");
            // Joins the parts as a sentence would: one part stands alone, two become "a and b",
            // three become "a, b and c".
            auto list = [](const std::vector<std::string>& parts) {
                std::string text;
                for (size_t i = 0; i < parts.size(); ++i) text += (i == 0 ? "" : i + 1 == parts.size() ? " and " : ", ") + parts[i];
                return text;
            };
            summary = "partly installed: ";
            if (!have.empty()) summary += list(have) + (have.size() == 1 ? " is" : " are") + " written, ";
            summary += list(lack) + (lack.size() == 1 ? " is" : " are") +
                       " missing; run the installer again to finish the install";
            break;
        }
        case IpodVerdict::unfinished_move:
            summary = "an unfinished image move: run \"skarpel " + disk +
                      " --finish-move\" to finish it (the installer finishes it too, before anything else)";
            break;
        case IpodVerdict::unknown_layout:
            summary = "a layout this program does not know; the installer will not change it";
            break;
    }
    lines.push_back("summary: " + summary);
    return lines;
}

}  // namespace installer
