// The installer's view of the Apple firmware partition: its header and image
// directory read from the drive and decoded by the format library (the same
// decoding the patching tool uses), and where the images will end once the
// tool has appended the boot loader to the main firmware image.
#pragma once

#include <cstdint>
#include <vector>

#include "installer/device_io.h"
#include "installer/engine_internal.h"

namespace installer {

struct FirmwareEntry {
    uint32_t devOffset = 0;
    uint32_t len = 0;
    uint32_t entryOffset = 0;  // where an appended boot loader begins; 0 without one
    uint32_t vers = 0;
};

struct FirmwareDirectory {
    uint64_t image_base = 0;     // from the partition's start to where devOffset counts
    uint64_t diroffset = 0;      // from the partition's start to the first entry
    uint64_t directory_end = 0;  // from the partition's start, past the last entry read
    std::vector<FirmwareEntry> entries;  // at most ten, entry 0 the main firmware
};

// Reads the header and directory of the firmware partition beginning at byte
// fw_start of the drive (2048-byte sectors): every sector the directory's
// window touches.
Outcome ReadFirmwareDirectory(LockedDrive& drive, uint64_t fw_start, FirmwareDirectory& directory);

// Empty when the directory's entries agree with each other; else why not (an
// empty or damaged image 0, a boot-loader offset past an image's length,
// images that overlap each other or the directory).
Outcome CheckDirectoryAgrees(const FirmwareDirectory& directory);

// Where things end, counted in bytes from the partition's start, after the
// tool has appended a boot loader of loader_length bytes to image 0 the way
// it does: behind the firmware, sector-aligned, moving the later images
// forward when the longer image would reach them.
struct LoaderPlacement {
    uint64_t firmware_and_loader;  // the firmware part plus the aligned boot loader
    uint64_t end;                  // the end of the furthest image or of the directory
};
LoaderPlacement PlaceLoader(const FirmwareDirectory& directory, uint64_t loader_length);

// The model key of the main firmware's version; 0xB0 is the iPod Video.
uint32_t ModelKey(const FirmwareDirectory& directory);

}  // namespace installer
