// The files an action reads its boot loader, firmware or partition image
// from (input_file.cpp): how they are opened, what is refused before their
// bytes are used, and the .ipod file's header.
#pragma once

#include <cstdint>

#include "patcher/ipod_device.h"
#include "platform/files.h"

namespace image_io {

// Input files are opened read-only, as raw bytes, without blocking on a FIFO;
// -1 after "[ERR]  Couldn't open input file %s" when that fails.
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

// Reads the 8-byte .ipod header from fd and compares its model code with the
// device's.  Prints the refusal ("Failed to read header", "Model name ...") and
// returns -1; else 0 with the header's checksum in *expected_checksum.
int read_ipod_header(ipod_device* ipod, int fd, const char* filename, uint32_t* expected_checksum);

// The refusals both the boot-loader and the firmware writes make of their input.
void report_input_too_big();
void report_unreadable_input();
void report_unreadable_header(const char* filename);

// A .ipod file's payload must sum, with the model number, to its header's
// checksum: says whether it does; -1 when not.
int check_ipod_checksum(uint32_t sum_with_model, uint32_t expected, const char* filename);

}  // namespace image_io

// The size of an input file; -1 after a perror line when it cannot be had.
int64_t filesize(int fd);
