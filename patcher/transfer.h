// The bulk copies between the iPod and a file (transfer.cpp): the firmware
// partition to a file and back, the main firmware image to a .ipod file and
// back (or from a .bin file).
#pragma once

#include <cstdint>

#include "patcher/ipod_device.h"

int read_partition(ipod_device* ipod, int outfile);
int write_partition(ipod_device* ipod, int infile);
int read_firmware(ipod_device* ipod, const char* filename);
int write_firmware(ipod_device* ipod, const char* filename, int type);
void int2be(uint32_t val, unsigned char* addr);
