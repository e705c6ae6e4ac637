// The Apple firmware partition: its header, the directory of firmware images,
// the model table that names the iPod from the main firmware's version, and
// the listing of the images.  Nothing here writes to the disk.
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "patcher/ipod_device.h"
#include "payloads/builtin_loaders/builtin_loaders.h"

// Indexed by image type; the fifth name is for a tag that is none of the four.
const char* const image_type_names[] = {"OSOS", "RSRC", "AUPD", "HIBE", "Unknown"};

namespace {

// Firmware partition header.
constexpr int kHeaderBannerOffset = 0x000;  // "{{~~", the start of the stop-sign banner
constexpr int kHeaderTagOffset = 0x100;     // "]ih["
constexpr int kHeaderDirOffset = 0x104;     // le32: directory position minus 0x200
constexpr int kHeaderFormatOffset = 0x10A;  // le16: format version, 2 or 3
constexpr int kHeaderBytesUsed = 0x10C;
constexpr uint32_t kDirectoryBias = 0x200;

// Directory entries.
constexpr int kEntrySize = 40;
constexpr int kEntryTypeOffset = 0x04;
constexpr int kEntryFieldsOffset = 0x08;  // eight le32 fields, id .. loadAddr

struct model_row {
    uint32_t key;
    const char* name;
    int num;
    const char* code;
};

const model_row kModels[] = {
    {0x02, "3rd Generation", 7, "ip3g"},
    {0x40, "1st Generation Mini", 9, "mini"},
    {0x50, "4th Generation", 8, "ip4g"},
    {0x60, "Photo/Color", 3, "ipco"},
    {0x70, "2nd Generation Mini", 11, "mn2g"},
    {0xB0, "Video (aka 5th Generation)", 5, "ipvd"},
    {0xC0, "1st Generation Nano", 4, "nano"},
};

// The tag is the type name stored byte-reversed.
int image_type_of(const unsigned char* tag) {
    static const char* const kTags[] = {"soso", "crsr", "dpua", "ebih"};
    for (int type = IMAGE_OSOS; type <= IMAGE_HIBE; type++)
        if (std::memcmp(tag, kTags[type], 4) == 0) return type;
    return IMAGE_UNKNOWN;
}

const char* image_type_name(int type) {
    return type >= IMAGE_OSOS && type <= IMAGE_UNKNOWN ? image_type_names[type] : image_type_names[IMAGE_UNKNOWN];
}

// Reads one sector into sector_buffer and returns the bytes delivered (or -1).
// Whatever the device did not deliver is zeroed, so only bytes read from this
// disk are ever looked at.
int read_sector(ipod_device* ipod) {
    int got = ipod_read(ipod, sector_buffer, ipod->sector_size);
    if (got >= 0 && got < ipod->sector_size) std::memset(sector_buffer + got, 0, ipod->sector_size - got);
    return got;
}

void decode_entry(const unsigned char* slot, image_entry* entry) {
    entry->type = image_type_of(slot + kEntryTypeOffset);
    if (entry->type == IMAGE_UNKNOWN) {
        const unsigned char* tag = slot + kEntryTypeOffset;
        std::fprintf(stderr, "[ERR]  Unknown image type %c%c%c%c\n", tag[0], tag[1], tag[2], tag[3]);
    }
    uint32_t* fields[] = {&entry->id,          &entry->devOffset, &entry->len,  &entry->addr,
                          &entry->entryOffset, &entry->chksum,    &entry->vers, &entry->loadAddr};
    for (int i = 0; i < 8; i++) *fields[i] = le2int(slot + kEntryFieldsOffset + 4 * i);
}

// The directory is a run of at most ten 40-byte "!ATA" entries.  The walk
// stays inside the one sector read: an entry that would run past the sector's
// end is not taken, so every rewrite of the directory sector covers every
// entry the tool knows.
void walk_directory(ipod_device* ipod, int rem) {
    int window_end = rem + MAX_IMAGES * kEntrySize;
    for (int at = rem; ipod->nimages < MAX_IMAGES && at < window_end; at += kEntrySize) {
        if (at + kEntrySize > ipod->sector_size) break;
        if (std::memcmp(sector_buffer + at, "!ATA", 4) != 0) break;
        decode_entry(sector_buffer + at, &ipod->directory[ipod->nimages]);
        ipod->nimages++;
    }
}

}  // namespace

uint32_t le2int(const unsigned char* buf) {
    return static_cast<uint32_t>(buf[0]) | (static_cast<uint32_t>(buf[1]) << 8) |
           (static_cast<uint32_t>(buf[2]) << 16) | (static_cast<uint32_t>(buf[3]) << 24);
}

void int2le(uint32_t val, unsigned char* addr) {
    addr[0] = val & 0xFF;
    addr[1] = (val >> 8) & 0xFF;
    addr[2] = (val >> 16) & 0xFF;
    addr[3] = (val >> 24) & 0xFF;
}

uint16_t le2ushort(const unsigned char* buf) {
    return static_cast<uint16_t>(buf[0] | (buf[1] << 8));
}

int read_directory(ipod_device* ipod) {
    ipod->nimages = 0;
    if (ipod_seek(ipod, static_cast<int64_t>(ipod->fw_start)) < 0) {
        std::fprintf(stderr, "[ERR]  Seek to 0x%08" PRIx64 " in read_directory() failed.\n", ipod->fw_start);
        return -1;
    }
    if (read_sector(ipod) < 0) {
        std::fprintf(stderr, "[ERR]  ipod_read(ipod,buf,0x%08x) failed in read_directory()\n", ipod->sector_size);
        return -1;
    }
    static_assert(kHeaderBytesUsed <= 512, "the header lies in the smallest sector");
    if (std::memcmp(sector_buffer + kHeaderBannerOffset, "{{~~", 4) != 0) {
        std::fprintf(stderr, "[ERR]  Firmware partition doesn't contain Apple copyright, aborting.\n");
        return -1;
    }
    if (std::memcmp(sector_buffer + kHeaderTagOffset, "]ih[", 4) != 0) {
        std::fprintf(stderr, "[ERR]  Bad firmware directory\n");
        return -1;
    }
    uint16_t format_version = le2ushort(sector_buffer + kHeaderFormatOffset);
    if (format_version != 2 && format_version != 3)
        std::fprintf(stderr, "[ERR]  Unknown firmware format version %04x\n", format_version);

    // In 64 bits: a damaged header must fail the seek, not wrap to a small offset.
    uint64_t diroffset = static_cast<uint64_t>(le2int(sector_buffer + kHeaderDirOffset)) + kDirectoryBias;
    uint64_t rem = diroffset % static_cast<uint64_t>(ipod->sector_size);
    uint64_t sector_start = ipod->fw_start + diroffset - rem;
    // A diroffset from 2 GiB on puts sector_start there too, which the seek refuses.
    if (ipod_seek(ipod, static_cast<int64_t>(sector_start)) < 0) {
        std::fprintf(stderr, "[ERR]  Seek to diroffset (%08" PRIx64 ") failed.\n", diroffset);
        return -1;
    }
    ipod->diroffset = static_cast<int>(diroffset);
    if (read_sector(ipod) < 0) {
        std::fprintf(stderr, "[ERR]  Read of directory failed.\n");
        return -1;
    }
    walk_directory(ipod, static_cast<int>(rem));

    if (ipod->nimages >= 2 && format_version == 2) {
        if (ipod->directory[0].vers == 0) ipod->directory[0].vers = 3;
        ipod->fw_offset = ipod->fw_start;
    } else {
        ipod->fw_offset = ipod->fw_start + static_cast<uint64_t>(ipod->sector_size);
    }
    return 0;
}

int getmodel(ipod_device* ipod, uint32_t ipod_version) {
    for (const model_row& row : kModels) {
        if (row.key != ipod_version) continue;
        builtin_loaders::Image loader = builtin_loaders::for_model(row.code);
        ipod->model_name = row.name;
        ipod->model_num = row.num;
        ipod->model_code = row.code;
        ipod->loader_image = loader.data;
        ipod->loader_len = loader.length;
        return 0;
    }
    ipod->model_code = nullptr;
    ipod->model_num = 0;
    ipod->loader_image = nullptr;
    ipod->loader_len = 0;
    return -1;
}

int list_images(ipod_device* ipod) {
    uint64_t mask = ~static_cast<uint64_t>(ipod->sector_size - 1);
    if (verbose) {
        std::printf("    Type         id  devOffset        len       addr entryOffset    chksum       vers   loadAddr   devOffset+len\n");
        for (int i = 0; i < ipod->nimages; i++) {
            const image_entry& e = ipod->directory[i];
            uint64_t end = e.devOffset + ((static_cast<uint64_t>(e.len) + ipod->sector_size - 1) & mask);
            std::printf("%d - %s 0x%08x 0x%08x 0x%08x 0x%08x 0x%08x 0x%08x 0x%08x 0x%08x 0x%08" PRIx64 "\n", i,
                        image_type_name(e.type), e.id, e.devOffset, e.len, e.addr, e.entryOffset, e.chksum, e.vers,
                        e.loadAddr, end);
        }
    }
    std::printf("\nListing firmware partition contents:\n\n");
    for (int i = 0; i < ipod->nimages; i++) {
        const image_entry& e = ipod->directory[i];
        std::printf("Image %d:\n", i + 1);
        if (e.type == IMAGE_OSOS && e.entryOffset == 0) {
            std::printf("    Main firmware - %u bytes\n", e.len);
        } else if (e.type == IMAGE_OSOS) {
            std::printf("    Main firmware - %u bytes\n", e.entryOffset);
            // Signed difference: a damaged entry shows as a negative size, not a huge one.
            std::printf("    Third-party bootloader - %d bytes\n", static_cast<int32_t>(e.len - e.entryOffset));
        } else {
            std::printf("    %s - %u bytes\n", image_type_name(e.type), e.len);
        }
    }
    std::printf("\n");
    return 0;
}
