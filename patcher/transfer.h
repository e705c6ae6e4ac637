// The bulk copies between the iPod and a file (transfer.cpp): the firmware
// partition to a file and back, the main firmware image to a .ipod file and
// back (or from a .bin file).
#pragma once

#include <cstdint>

#include "patcher/ipod_device.h"
#include "platform/files.h"

// Reads the first `length` bytes of image 0, padded with the disk's bytes to
// whole sectors, into the transfer buffer, after saying so ("[INFO] Reading
// firmware", "[INFO] Padding read").  `check`, run on the padded length
// before the read, may refuse it (it has printed why).  0, or -1.
int read_main_firmware(ipod_device* ipod, uint32_t length, int (*check)(ipod_device* ipod, uint64_t rounded));
// Puts `bytes` of the transfer buffer over image 0 and says so.  The first
// `unchanged` bytes already stand on the disk as the buffer holds them (they
// were read from there): only the whole sectors from the one that holds
// their end are written.
int write_main_firmware(ipod_device* ipod, uint64_t bytes, uint64_t unchanged = 0);
// A failed copy leaves no partial output file behind; says so when removed.
void remove_partial_output(const char* filename, platform::FileHandle fd);

int read_partition(ipod_device* ipod, int outfile);
int write_partition(ipod_device* ipod, int infile);
int read_firmware(ipod_device* ipod, const char* filename);
int write_firmware(ipod_device* ipod, const char* filename, int type);
void int2be(uint32_t val, unsigned char* addr);
