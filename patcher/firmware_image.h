// Pieces shared by the boot-loader actions and the image transfers: sector
// rounding and byte sums in 64 bits, whole reads and writes of files, the
// .ipod file header, the place of the directory sector, the reach of a seek
// and the region an image move copies.
#pragma once

#include <unistd.h>

#include <cstdint>

#include "formats/byte_sum.h"
#include "formats/firmware_directory.h"
#include "formats/ipod_file.h"
#include "formats/loader_placement.h"
#include "patcher/ipod_device.h"
#include "platform/files.h"

static_assert(BUFFER_SIZE == formats::loader::kTransferBufferSize, "one transfer buffer size for every user");

namespace image_io {

// The distance from the partition start at which devOffset values count.
inline uint64_t image_base(const ipod_device* ipod) { return ipod->fw_offset - ipod->fw_start; }

// The directory's entries as the format library checks and places them.
inline int directory_extents(const ipod_device* ipod, formats::firmware::Extent (&images)[MAX_IMAGES]) {
    int count = ipod->nimages < 0 ? 0 : (ipod->nimages > MAX_IMAGES ? MAX_IMAGES : ipod->nimages);
    for (int i = 0; i < count; i++)
        images[i] = {ipod->directory[i].devOffset, ipod->directory[i].len, ipod->directory[i].entryOffset};
    return count;
}

// Refuses a directory whose entries contradict each other (an empty or
// damaged image 0, a boot-loader offset past an image's length, images that
// overlap each other or the directory): prints the reason and returns -1.
// Every writing action that relies on the directory checks this first.
int check_directory_agrees(const ipod_device* ipod);

// The region diskmove copies: from the first image behind the main firmware
// to the furthest sector-aligned end of any of them, counted from the
// partition start, and how far it goes.
using formats::loader::MovePlan;
MovePlan plan_move(const ipod_device* ipod, uint64_t shift);

// The directory can hold the moved images' new positions: a devOffset that
// would pass 32 bits would wrap to a wrong place.  Prints why not, returns -1.
int check_moved_offsets(const ipod_device* ipod, uint64_t shift);

// x rounded up to whole sectors; 64 bits, so a length near 4 GiB cannot wrap to 0.
inline uint64_t align_up(uint64_t x, int sector_size) {
    return formats::loader::align_up(x, static_cast<uint64_t>(sector_size));
}

// start plus every byte (0..255), modulo 2^32: the checksums of the directory
// (start 0) and of .ipod files (start model_num).
using formats::byte_sum;

// Input files are opened read-only, as raw bytes; -1 when that fails.
int open_input_file(const char* filename);

// An input must be a regular file (a device or a pipe may never end) and must
// hold something to write.  Each prints its refusal and returns -1.
int check_input_kind(int fd, const char* filename);
int check_input_not_empty(int64_t length, const char* filename, int type);

// Closes a file when it goes out of scope, so every way out closes it.
class FileCloser {
public:
    explicit FileCloser(int fd) : fd_(fd) {}
    ~FileCloser() {
        if (fd_ >= 0) platform::close_file(fd_);
    }
    FileCloser(const FileCloser&) = delete;
    FileCloser& operator=(const FileCloser&) = delete;

private:
    int fd_;
};

// Reads until count bytes arrived or the file ended.  Returns the bytes read,
// or -1 when a read failed before any byte arrived.
int64_t read_file(int fd, void* buffer, uint64_t count);

// Writes until count bytes are written.  Returns the bytes written (fewer
// when the file stopped taking them), or -1 when nothing could be written.
int64_t write_file(int fd, const void* buffer, uint64_t count);

// Reads the 8-byte .ipod header from fd and compares its model code with the
// device's.  Prints the refusal ("Failed to read header", "Model name ...") and
// returns -1; else 0 with the header's checksum in *expected_checksum.
int read_ipod_header(ipod_device* ipod, int fd, const char* filename, uint32_t* expected_checksum);

// The whole sectors that hold directory entries 0 .. entries-1: their place on
// the disk, their length and where entry 0 lies in them.
struct DirectorySectors {
    uint64_t position;
    uint64_t bytes;
    uint64_t first_entry;
};

// Locates those sectors and checks that they may be rewritten: inside
// partition 0, within reach of a seek and within the transfer buffer.  Prints
// why not and returns -1.
int locate_directory(ipod_device* ipod, int entries, DirectorySectors* where);

// New values for directory entry 0, and the shift of the images behind it.
struct EntryUpdate {
    uint32_t len;
    uint32_t entry_offset;
    uint32_t chksum;
    bool set_load_addr;        // loadAddr becomes 0xFFFFFFFF: a boot loader was added
    uint32_t shift;            // added to the devOffset of the entries in moved_entries
    bool store_entry0 = true;  // false: entry 0 stays as it is (only the shift is stored)
    uint32_t moved_entries = 0;  // bit i: entry i moved with the images behind the main firmware
};

// Refuses a write that would land on the directory sectors: image data there
// would destroy the directory the action is about to rewrite.
int check_clear_of_directory(const DirectorySectors& directory, uint64_t offset, uint64_t length, const char* what);

// The steps of a directory rewrite, for the caller's own failure messages.
enum class DirectoryStep { seek, read, seek_again, write };
using DirectoryFailureReport = void (*)(DirectoryStep step, uint64_t position);

// Reads the sectors found by locate_directory, stores the update in them and
// writes them back; every other byte goes back as it was read.  A failed step
// returns -1 after the disk layer's line and, when given, report's message; a
// short transfer prints its own line.
int rewrite_directory(ipod_device* ipod, const DirectorySectors& where, const EntryUpdate& update,
                      DirectoryFailureReport report);

// Moves every image behind the main firmware `shift` bytes further on and
// gives their directory entries the new places, under the move's record
// (image_move.cpp).  Refuses, with nothing written, a move that would not
// stay inside partition 0 in front of its last sector.  A failed step of the
// directory rewrite is reported through `report` as in rewrite_directory.
int move_images_behind_main(ipod_device* ipod, uint64_t shift, DirectoryFailureReport report);

// A position the disk layer's seek can reach (it takes a signed 32-bit
// distance).  Prints why not, naming `what`, and returns -1.
int check_seek_reach(uint64_t position, const char* what);

// Refuses a firmware image that would not fit the transfer buffer after
// rounding to whole sectors: prints the reason and returns -1.
int check_fits_buffer(uint64_t rounded);

// Seeks to a disk position and reads count bytes into, or writes them from,
// sector_buffer.  A failed seek, a failed transfer and a short one each print
// the tool's line for it and return -1.
int read_at(ipod_device* ipod, uint64_t position, uint64_t count);
int write_at(ipod_device* ipod, uint64_t position, uint64_t count);
// The same from `buffer_offset` bytes into sector_buffer.
int read_at_buffer(ipod_device* ipod, uint64_t position, uint64_t buffer_offset, uint64_t count);
int write_at_buffer(ipod_device* ipod, uint64_t position, uint64_t buffer_offset, uint64_t count);

}  // namespace image_io
