// The firmware partition's directory and the model table
// (firmware_directory.cpp): reading the directory into the record, naming
// the model, listing the images, and the directory as the format library
// checks and places it.
#pragma once

#include <cstdint>

#include "formats/firmware_directory.h"
#include "patcher/ipod_device.h"

int read_directory(ipod_device* ipod);
int getmodel(ipod_device* ipod, uint32_t ipod_version);
int list_images(ipod_device* ipod);
uint32_t le2int(const unsigned char* buf);
void int2le(uint32_t val, unsigned char* addr);
uint16_t le2ushort(const unsigned char* buf);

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

}  // namespace image_io
