// The input files of the writing actions: opened as raw bytes without
// blocking, refused when they are no regular file or hold nothing to write,
// and the .ipod header checked against the iPod's model.
#include "patcher/input_file.h"

#include <cstdio>
#include <cstring>

#include "formats/ipod_file.h"

int64_t filesize(int fd) {
    int64_t size = platform::file_size(fd);
    if (size < 0) std::perror("[ERR]  Checking filesize of input file");
    return size;
}

namespace image_io {

// Any kind of name opens (without blocking on a FIFO), so that what it is can
// be told to the user by check_input_kind.
int open_input_file(const char* filename) {
    int fd = platform::open_file(filename, platform::FileMode::read_any, true);
    if (fd < 0) std::fprintf(stderr, "[ERR]  Couldn't open input file %s\n", filename);
    return fd;
}

int check_input_kind(int fd, const char* filename) {
    if (platform::is_regular(fd)) return 0;
    // A device or a pipe may never end (/dev/zero) or deliver nothing (/dev/null).
    std::fprintf(stderr, "[ERR]  Input file %s is not a regular file\n", filename);
    return -1;
}

int check_input_not_empty(int64_t length, const char* filename, int type) {
    if (length > 0) return 0;
    if (type == IPOD_FILE)
        std::fprintf(stderr, "[ERR]  Input file %s holds nothing behind its header: nothing to write\n", filename);
    else
        std::fprintf(stderr, "[ERR]  Input file %s is empty: nothing to write\n", filename);
    return -1;
}

void report_input_too_big() { std::fprintf(stderr, "[ERR]  Input file too big for buffer\n"); }

void report_unreadable_input() { std::fprintf(stderr, "[ERR]  Couldn't read input file\n"); }

void report_unreadable_header(const char* filename) {
    std::fprintf(stderr, "[ERR]  Failed to read header from %s\n", filename);
}

int check_ipod_checksum(uint32_t sum_with_model, uint32_t expected, const char* filename) {
    if (sum_with_model != expected) {
        std::fprintf(stderr, "[ERR]  Checksum in %s failed check\n", filename);
        return -1;
    }
    std::fprintf(stderr, "[INFO] Checksum OK in %s\n", filename);
    return 0;
}

int read_ipod_header(ipod_device* ipod, int fd, const char* filename, uint32_t* expected_checksum) {
    unsigned char header[formats::ipod_file::kHeaderSize];
    if (platform::read_file(fd, header, sizeof header) != static_cast<int64_t>(sizeof header)) {
        report_unreadable_header(filename);
        return -1;
    }
    char code[5] = {};
    if (ipod->model_code) std::strncpy(code, ipod->model_code, 4);
    const unsigned char* found = header + formats::ipod_file::kModelCodeOffset;
    if (!formats::ipod_file::model_code_is(header, code)) {
        std::fprintf(stderr, "[ERR]  Model name in input file (%c%c%c%c) doesn't match ipod model (%s)\n", found[0],
                     found[1], found[2], found[3], code);
        return -1;
    }
    *expected_checksum = formats::ipod_file::header_checksum(header);
    return 0;
}

}  // namespace image_io
