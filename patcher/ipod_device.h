// The device record of skarpel: everything one run knows about the attached
// iPod.  One record per run, a local of the entry routine, passed by address
// to every operation; its disk (patcher/disk_access.h) is the platform's
// raw-disk access, so the same logic works on a disk image file.
#pragma once

#include <cstdint>

#include "patcher/disk_access.h"

// Image types of the firmware directory.  IMAGE_UNKNOWN is ours: an entry
// whose tag is none of the four gets a type of its own, with its own name.
enum image_type_t {
    IMAGE_OSOS = 0,
    IMAGE_RSRC = 1,
    IMAGE_AUPD = 2,
    IMAGE_HIBE = 3,
    IMAGE_UNKNOWN = 4,
};

// Sources of a boot loader or firmware image.
enum file_type_t {
    IPOD_FILE = 0,       // .ipod file: 8-byte header, then the payload
    BIN_FILE = 1,        // .bin file: the payload alone
    BUILTIN_LOADER = 2,  // the model's built-in boot loader
};

inline constexpr int MAX_IMAGES = 10;
inline constexpr int MAX_PARTITIONS = 4;

struct image_entry {
    int type;
    uint32_t id;
    uint32_t devOffset;
    uint32_t len;
    uint32_t addr;
    uint32_t entryOffset;
    uint32_t chksum;
    uint32_t vers;
    uint32_t loadAddr;
};

struct partition_info {
    uint32_t start;  // first sector; 0 means the slot holds no partition
    uint32_t size;   // length in sectors
    int type;        // MBR type byte; for an Apple map 0 firmware, -1 HFS
};

struct ipod_device {
    ipod_disk disk;  // the drive, its handle, its sector size and the run's transfer buffer
    int verbose = 0;  // the run's counter: raised by each "-v"; nonzero shows the "[VERB] " lines
    // Drives the last scan could not open for want of permission, and the
    // system's reason for the last of them.
    int scan_denied = 0;
    int scan_denied_reason = 0;
    image_entry directory[MAX_IMAGES] = {};
    int nimages = 0;
    int diroffset = 0;
    // Byte positions on the device.  Kept in 64 bits so that no product of a
    // sector number and the sector size can wrap to a wrong place on the disk.
    uint64_t fw_start = 0;
    uint64_t fw_offset = 0;
    partition_info partitions[MAX_PARTITIONS] = {};
    int model_num = 0;
    const char* model_code = nullptr;
    const char* model_name = nullptr;
    int is_macpod = 0;
    const unsigned char* loader_image = nullptr;
    int loader_len = 0;
};

// The run's transfer buffer, reached through the record.
inline unsigned char* sector_buffer(const ipod_device* ipod) { return ipod->disk.sector_buffer(); }
