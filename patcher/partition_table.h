// The partition table of sector 0 (partition_table.cpp): a PC table with the
// iPod's marks or an Apple partition map, read into the record's partitions.
#pragma once

#include <cstdint>

#include "patcher/ipod_device.h"

// Reads sector 0 at the freshly opened disk's position; fills partitions,
// is_macpod and fw_start.  0, or -1 after its report (quiet ones only when
// `silent` is zero).
int read_partinfo(ipod_device* ipod, int silent);
void display_partinfo(ipod_device* ipod);
const char* get_parttype(int pt);
uint32_t be2int(const unsigned char* buf);
