// The four bulk copies between the iPod and a file: the firmware partition to
// a file and back, and the main firmware image to a .ipod file and back (or
// from a raw .bin file).  All device transfers go through the run's buffer in
// whole sectors; every length is computed in 64 bits and checked against the
// buffer, the reach of a seek and partition 0 before anything is written.
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "formats/byte_order.h"
#include "formats/byte_sum.h"
#include "formats/ipod_file.h"
#include "formats/loader_placement.h"
#include "patcher/directory_rewrite.h"
#include "patcher/firmware_directory.h"
#include "patcher/image_move.h"
#include "patcher/input_file.h"
#include "patcher/transfer.h"
#include "patcher/write_bounds.h"
#include "platform/files.h"

using image_io::align_up;
using formats::byte_sum;

namespace {

int64_t smaller(uint64_t a, uint64_t b) { return static_cast<int64_t>(a < b ? a : b); }

// The output file of read_firmware: header, then the image.  Any failed or
// short write is reported, and the partial file removed.  A file that is the
// disk itself (or leads to it) is refused before anything in it changes.
int save_ipod_file(const ipod_device* ipod, const char* filename, const unsigned char* header,
                   const unsigned char* image, int length) {
    platform::FileHandle fd = platform::open_output_file(filename, 0666, ipod->disk.drive);
    if (fd == platform::kInvalidFileHandle) {
        std::fprintf(stderr, "[ERR]  Couldn't open file %s\n", filename);
        return -1;
    }
    struct Part {
        const unsigned char* bytes;
        int count;
    };
    for (Part part : {Part{header, static_cast<int>(formats::ipod_file::kHeaderSize)}, Part{image, length}}) {
        int64_t put = platform::write_file(fd, part.bytes, part.count);
        if (put == part.count) continue;
        if (put < 0)
            std::fprintf(stderr, "[ERR]  Couldn't write file %s: %s\n", filename, std::strerror(errno));
        else
            std::fprintf(stderr, "[ERR]  Short write to file %s - requested %d bytes, received %lld\n", filename,
                         part.count, static_cast<long long>(put));
        remove_partial_output(filename, fd);
        platform::close_file(fd);
        return -1;
    }
    platform::close_file(fd);
    return 0;
}

// The length of the image in a .ipod or .bin file, after its header has been
// read and checked; -1 when the size cannot be had.
int64_t image_length(ipod_device* ipod, int fd, const char* filename, int type, uint32_t* expected_checksum) {
    if (image_io::check_input_kind(fd, filename) < 0) return -1;
    if (type == IPOD_FILE && image_io::read_ipod_header(ipod, fd, filename, expected_checksum) < 0) return -1;
    int64_t size = filesize(fd);
    if (size < 0) return -1;
    int64_t length = size - (type == IPOD_FILE ? static_cast<int64_t>(formats::ipod_file::kHeaderSize) : 0);
    if (length < 0) {  // the file shrank below its header since it was read
        image_io::report_unreadable_header(filename);
        return -1;
    }
    // An empty image would set the main firmware to 0 bytes: the iPod would not start.
    if (image_io::check_input_not_empty(length, filename, type) < 0) return -1;
    return length;
}

// The new image must end before the nearest image behind it begins, in
// whatever order the directory lists them; moving images for it is not done
// here.  An image that lies before image 0 is not in its way.
bool runs_into_an_image_behind(const ipod_device* ipod, uint64_t rounded) {
    formats::firmware::Extent images[MAX_IMAGES];
    const int count = image_io::directory_extents(ipod, images);
    for (int i = 1; i < count; i++) {
        if (formats::loader::lies_behind_main(images, i) && rounded > uint64_t{images[i].devOffset} - images[0].devOffset)
            return true;
    }
    return false;
}

// Everything write_firmware will write, checked before the input is read.
int check_firmware_write(ipod_device* ipod, uint64_t rounded, image_io::DirectorySectors* directory) {
    const char* what = "the firmware image";
    uint64_t image_start = ipod->fw_offset + ipod->directory[0].devOffset;
    if (check_inside_partition0(ipod, image_start, rounded, what) < 0 ||
        image_io::check_seek_reach(image_start, what) < 0 ||
        image_io::locate_directory(ipod, ipod->nimages, directory) < 0 ||
        image_io::check_clear_of_directory(*directory, image_start, rounded, what) < 0)
        return -1;
    return 0;
}

// Reads length image bytes into the buffer behind a zero fill up to rounded.
int read_image(ipod_device* ipod, int fd, int64_t length, uint64_t rounded) {
    std::fprintf(stderr, "[INFO] Reading input file...\n");
    std::memset(sector_buffer(ipod) + length, 0, rounded - length);
    int64_t got = platform::read_file(fd, sector_buffer(ipod), length);
    if (got < 0) {
        image_io::report_unreadable_input();
        return -1;
    }
    if (got < length) {
        std::fprintf(stderr, "[ERR]  Short read of input file - requested %lld bytes, received %lld\n",
                     static_cast<long long>(length), static_cast<long long>(got));
        return -1;
    }
    return 0;
}

}  // namespace

void int2be(uint32_t val, unsigned char* addr) { formats::store_be32(val, addr); }

int read_partition(ipod_device* ipod, int outfile) {
    if (ipod_seek(&ipod->disk, static_cast<int64_t>(ipod->fw_start)) < 0) return -1;
    std::fprintf(stderr, "[INFO] Writing %u sectors to output file\n", ipod->partitions[0].size);
    uint64_t remaining = static_cast<uint64_t>(ipod->disk.sector_size) * ipod->partitions[0].size;
    while (remaining > 0) {
        int chunk = static_cast<int>(smaller(remaining, BUFFER_SIZE));
        int got = ipod_read(&ipod->disk, sector_buffer(ipod), chunk);
        if (got < 0) return -1;
        if (got < chunk) {
            std::fprintf(stderr, "[ERR]  Short read in disk_read() - requested %d, got %lu\n", chunk,
                         static_cast<unsigned long>(got));
            return -1;
        }
        remaining -= got;
        int64_t put = platform::write_file(outfile, sector_buffer(ipod), got);
        if (put < 0) {
            std::perror("[ERR]  write in disk_read");
            return -1;
        }
        if (put != got) {
            std::fprintf(stderr, "Short write - requested %lu, received %lld - aborting.\n",
                         static_cast<unsigned long>(got), static_cast<long long>(put));
            return -1;
        }
    }
    std::fprintf(stderr, "[INFO] Done.\n");
    return 0;
}

int write_partition(ipod_device* ipod, int infile) {
    // The whole image, rounded up to whole sectors, must fit partition 0.
    int64_t size = filesize(infile);
    if (size < 0) return -1;
    const char* what = "the partition image";
    if (check_inside_partition0(ipod, ipod->fw_start, align_up(size, ipod->disk.sector_size), what) < 0) return -1;

    uint64_t total = 0, padding = 0;
    if (ipod_seek(&ipod->disk, static_cast<int64_t>(ipod->fw_start)) < 0) return -1;
    std::fprintf(stderr, "[INFO] Writing input file to device\n");
    for (bool last = false; !last;) {
        // The copy is the size taken above; asking for no more than is left
        // lets a read that comes up short be told from the file's end.
        uint64_t left = static_cast<uint64_t>(size) > total ? static_cast<uint64_t>(size) - total : 0;
        uint64_t expected = static_cast<uint64_t>(smaller(left, BUFFER_SIZE));
        int64_t got = platform::read_file(infile, sector_buffer(ipod), expected);
        if (got < 0) {
            std::perror("[ERR]  read in disk_write");
            return -1;
        }
        uint64_t n = static_cast<uint64_t>(got);
        // The file ends where its size said, not earlier: a chunk cut short
        // would otherwise be taken for the last one and the copy for whole.
        if (n < expected) {
            std::fprintf(stderr, "[ERR]  Short read of input file - requested %llu bytes, received %llu\n",
                         static_cast<unsigned long long>(expected), static_cast<unsigned long long>(n));
            return -1;
        }
        if (n < BUFFER_SIZE) {
            last = true;
            uint64_t partial = n % static_cast<uint64_t>(ipod->disk.sector_size);
            if (partial != 0) {
                padding = ipod->disk.sector_size - partial;
                // Zeros, not whatever an earlier chunk or action left in the buffer.
                std::memset(sector_buffer(ipod) + n, 0, padding);
                n += padding;
            }
        }
        // A file that grew since its size was taken is still kept inside.
        if (check_inside_partition0(ipod, ipod->fw_start + total, n, what) < 0) return -1;
        int put = ipod_write(&ipod->disk, sector_buffer(ipod), static_cast<int64_t>(n));
        if (put < 0 || static_cast<uint64_t>(put) != n) {
            std::fprintf(stderr, "[ERR]  Short write - requested %d, received %ld - aborting.\n", static_cast<int>(n),
                         static_cast<long>(put));
            return -1;
        }
        total += n;
    }
    std::fprintf(stderr, "[INFO] Wrote %llu bytes plus %llu bytes padding.\n",
                 static_cast<unsigned long long>(total - padding), static_cast<unsigned long long>(padding));
    return 0;
}

void remove_partial_output(const char* filename, platform::FileHandle fd) {
    if (platform::remove_output_file(filename, fd))
        std::fprintf(stderr, "[INFO] Partial output file %s removed.\n", filename);
}

int read_main_firmware(ipod_device* ipod, uint32_t length, int (*check)(ipod_device* ipod, uint64_t rounded)) {
    std::fprintf(stderr, "[INFO] Reading firmware (%u bytes)\n", length);
    if (ipod_seek(&ipod->disk, static_cast<int64_t>(ipod->fw_offset + ipod->directory[0].devOffset)) < 0) return -1;
    uint64_t rounded = align_up(length, ipod->disk.sector_size);
    std::fprintf(stderr, "[INFO] Padding read from 0x%08x to 0x%08llx bytes\n", length,
                 static_cast<unsigned long long>(rounded));
    if (check(ipod, rounded) < 0) return -1;
    int count = static_cast<int>(rounded);
    int got = ipod_read(&ipod->disk, sector_buffer(ipod), count);
    if (got < 0) return -1;
    if (got < count) {
        report_short_read(count, got);
        return -1;
    }
    return 0;
}

int write_main_firmware(ipod_device* ipod, uint64_t bytes, uint64_t unchanged) {
    const uint64_t unit = static_cast<uint64_t>(ipod->disk.sector_size);
    const uint64_t from = unit == 0 ? 0 : std::min(unchanged, bytes) / unit * unit;
    if (from < bytes &&
        write_at_buffer(&ipod->disk, ipod->fw_offset + ipod->directory[0].devOffset + from, from, bytes - from) < 0)
        return -1;
    std::fprintf(stderr, "[INFO]  Wrote %d bytes to firmware partition\n", static_cast<int>(bytes));
    return 0;
}

int read_firmware(ipod_device* ipod, const char* filename) {
    const image_entry& entry = ipod->directory[0];
    uint32_t length = entry.entryOffset != 0 ? entry.entryOffset : entry.len;
    auto fits = [](ipod_device*, uint64_t rounded) { return image_io::check_fits_buffer(rounded); };
    if (read_main_firmware(ipod, length, fits) < 0) return -1;
    unsigned char header[formats::ipod_file::kHeaderSize] = {};
    formats::ipod_file::write_header(
        formats::ipod_file::payload_checksum(static_cast<uint32_t>(ipod->model_num), sector_buffer(ipod), length),
        ipod->model_code, header);
    return save_ipod_file(ipod, filename, header, sector_buffer(ipod), static_cast<int>(length));
}

int write_firmware(ipod_device* ipod, const char* filename, int type) {
    if (image_io::check_directory_agrees(ipod) < 0) return -1;
    int fd = image_io::open_input_file(filename);
    if (fd < 0) return -1;
    image_io::FileCloser closer(fd);
    uint32_t expected_checksum = 0;
    int64_t length = image_length(ipod, fd, filename, type, &expected_checksum);
    if (length < 0) return -1;
    uint64_t rounded = align_up(length, ipod->disk.sector_size);
    std::fprintf(stderr, "[INFO] Padding input file from 0x%08llx to 0x%08llx bytes\n",
                 static_cast<unsigned long long>(length), static_cast<unsigned long long>(rounded));
    if (rounded > BUFFER_SIZE) {
        image_io::report_input_too_big();
        return -1;
    }
    if (runs_into_an_image_behind(ipod, rounded)) {
        report_moving_images();
        std::fprintf(stderr, "[ERR]  Image movement not yet implemented.\n");
        return -1;
    }
    image_io::DirectorySectors directory{};
    if (check_firmware_write(ipod, rounded, &directory) < 0 || read_image(ipod, fd, length, rounded) < 0) return -1;

    uint32_t chksum = byte_sum(sector_buffer(ipod), length);
    if (type == IPOD_FILE &&
        image_io::check_ipod_checksum(chksum + static_cast<uint32_t>(ipod->model_num), expected_checksum, filename) < 0)
        return -1;
    if (write_main_firmware(ipod, rounded) < 0) return -1;

    image_io::EntryUpdate update{static_cast<uint32_t>(length), 0, chksum, false, 0};
    return image_io::rewrite_directory(ipod, directory, update, nullptr);
}
