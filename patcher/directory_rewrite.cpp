// The rewrite of the firmware directory's sectors: found and checked before
// the first write, read whole, changed only in the fields the update names,
// and written back whole.
#include "patcher/directory_rewrite.h"

#include <cstdio>

#include "formats/firmware_directory.h"
#include "patcher/firmware_directory.h"
#include "patcher/write_bounds.h"

namespace {

bool is_power_of_two(int n) { return n > 0 && (n & (n - 1)) == 0; }

}  // namespace

namespace image_io {

int locate_directory(ipod_device* ipod, int entries, DirectorySectors* where) {
    // The sector size is checked (and its refusal printed) before it divides.
    if (!is_power_of_two(ipod->disk.sector_size)) return check_inside_partition0(ipod, 0, 0, "the directory sector");
    // The directory reader has seeked to this sector already, so diroffset is
    // not negative there; a record that says otherwise is refused, as its
    // entries would lie before the sector read.
    if (ipod->diroffset < 0) {
        std::fprintf(stderr, "[ERR]  Refusing to write the directory sector: directory offset %d is negative.\n",
                     ipod->diroffset);
        return -1;
    }
    // Every sector that holds one of the entries, which may cross into the next sector.
    const formats::firmware::Span span = formats::firmware::directory_span(
        static_cast<uint64_t>(ipod->diroffset), static_cast<uint64_t>(ipod->disk.sector_size), entries);
    where->position = ipod->fw_start + span.position;
    where->bytes = span.bytes;
    where->first_entry = span.first_entry;
    if (check_inside_partition0(ipod, where->position, where->bytes, "the directory sector") < 0) return -1;
    if (where->bytes > BUFFER_SIZE) {
        std::fprintf(stderr, "[ERR]  Refusing to write the directory sector: it does not fit the buffer.\n");
        return -1;
    }
    return check_seek_reach(where->position, "the directory sector");
}

int check_clear_of_directory(const DirectorySectors& directory, uint64_t offset, uint64_t length, const char* what) {
    uint64_t dir_end = directory.position + directory.bytes;
    // Callers have checked the write inside partition 0, so offset + length cannot wrap.
    bool overlaps = length > 0 && offset < dir_end && directory.position < offset + length;
    if (overlaps) {
        std::fprintf(stderr,
                     "[ERR]  Refusing to write %s: 0x%llx bytes at disk byte 0x%llx would overwrite the firmware "
                     "directory (disk bytes 0x%llx up to 0x%llx).\n",
                     what, static_cast<unsigned long long>(length), static_cast<unsigned long long>(offset),
                     static_cast<unsigned long long>(directory.position), static_cast<unsigned long long>(dir_end));
        return -1;
    }
    return 0;
}

int rewrite_directory(ipod_device* ipod, const DirectorySectors& where, const EntryUpdate& update,
                      DirectoryFailureReport report) {
    auto fail = [&](DirectoryStep step) {
        if (report) report(step, where.position);
        return -1;
    };
    int count = static_cast<int>(where.bytes);
    if (ipod_seek(&ipod->disk, static_cast<int64_t>(where.position)) < 0) return fail(DirectoryStep::seek);
    int got = ipod_read(&ipod->disk, sector_buffer(ipod), count);
    if (got < 0) return fail(DirectoryStep::read);
    if (got < count) {
        std::fprintf(stderr, "[ERR]  Short read of the directory sector - requested %d bytes, received %d\n", count,
                     got);
        return -1;
    }
    unsigned char* entry = sector_buffer(ipod) + where.first_entry;
    if (update.store_entry0) {
        int2le(update.len, entry + formats::firmware::kLenField);
        int2le(update.entry_offset, entry + formats::firmware::kEntryOffsetField);
        int2le(update.chksum, entry + formats::firmware::kChksumField);
        if (update.set_load_addr) int2le(0xFFFFFFFF, entry + formats::firmware::kLoadAddrField);
    }
    if (update.shift > 0)
        formats::firmware::shift_moved_entries(entry, ipod->nimages, update.moved_entries, update.shift);
    if (ipod_seek(&ipod->disk, static_cast<int64_t>(where.position)) < 0) return fail(DirectoryStep::seek_again);
    int put = ipod_write(&ipod->disk, sector_buffer(ipod), count);
    if (put < 0) return fail(DirectoryStep::write);
    if (put < count) {
        std::fprintf(stderr, "[ERR]  Short write of the directory sector - requested %d bytes, received %d\n", count,
                     put);
        return -1;
    }
    return 0;
}

}  // namespace image_io
