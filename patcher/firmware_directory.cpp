// The Apple firmware partition: its header, the directory of firmware images,
// the model table that names the iPod from the main firmware's version, and
// the listing of the images.  Nothing here writes to the disk.
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "formats/byte_order.h"
#include "formats/firmware_directory.h"
#include "formats/model_table.h"
#include "patcher/firmware_directory.h"
#include "payloads/builtin_loaders/builtin_loaders.h"

namespace firmware = formats::firmware;

// Indexed by image type; the fifth name is for a tag that is none of the four.
const char* const image_type_names[] = {"OSOS", "RSRC", "AUPD", "HIBE", "Unknown"};

namespace {

static_assert(int{IMAGE_OSOS} == int{firmware::osos} && int{IMAGE_HIBE} == int{firmware::hibe} &&
              int{IMAGE_UNKNOWN} == int{firmware::unknown});

const char* image_type_name(int type) {
    return type >= IMAGE_OSOS && type <= IMAGE_UNKNOWN ? image_type_names[type] : image_type_names[IMAGE_UNKNOWN];
}

// Reads `count` bytes into the transfer buffer and returns the bytes delivered (or
// -1).  Whatever the device did not deliver is zeroed, so only bytes read
// from this disk are ever looked at.
int read_sectors(ipod_device* ipod, int count) {
    int got = ipod_read(&ipod->disk, sector_buffer(ipod), count);
    if (got >= 0 && got < count) std::memset(sector_buffer(ipod) + got, 0, count - got);
    return got;
}

void report_unknown_tag(const firmware::Entry& entry) {
    const uint8_t* tag = entry.tag;
    std::fprintf(stderr, "[ERR]  Unknown image type %c%c%c%c\n", tag[0], tag[1], tag[2], tag[3]);
}

void store_entry(const firmware::Entry& from, image_entry* to) {
    *to = image_entry{from.type,        from.id,     from.devOffset, from.len,     from.addr,
                      from.entryOffset, from.chksum, from.vers,      from.loadAddr};
}

// The directory is a run of at most ten 40-byte "!ATA" entries, taken from
// every sector the ten-entry window touches (it may cross into the next
// sector), so every image the directory lists is counted.
void walk_directory(ipod_device* ipod, const firmware::Span& window) {
    firmware::Entry entries[firmware::kMaxEntries];
    int count = firmware::decode_directory(sector_buffer(ipod), window.bytes, window.first_entry, entries);
    for (int i = 0; i < count; i++) {
        if (entries[i].type == firmware::unknown) report_unknown_tag(entries[i]);
        store_entry(entries[i], &ipod->directory[i]);
    }
    ipod->nimages = count;
}

}  // namespace

uint32_t le2int(const unsigned char* buf) { return formats::load_le32(buf); }

void int2le(uint32_t val, unsigned char* addr) { formats::store_le32(val, addr); }

uint16_t le2ushort(const unsigned char* buf) { return formats::load_le16(buf); }

int read_directory(ipod_device* ipod) {
    ipod->nimages = 0;
    if (ipod_seek(&ipod->disk, static_cast<int64_t>(ipod->fw_start)) < 0) {
        std::fprintf(stderr, "[ERR]  Seek to 0x%08" PRIx64 " in read_directory() failed.\n", ipod->fw_start);
        return -1;
    }
    if (read_sectors(ipod, ipod->disk.sector_size) < 0) {
        std::fprintf(stderr, "[ERR]  ipod_read(ipod,buf,0x%08x) failed in read_directory()\n",
                     ipod->disk.sector_size);
        return -1;
    }
    static_assert(firmware::kHeaderBytesUsed <= 512, "the header lies in the smallest sector");
    const firmware::Header header = firmware::read_header(sector_buffer(ipod));
    if (!header.has_banner) {
        std::fprintf(stderr, "[ERR]  Firmware partition doesn't contain Apple copyright, aborting.\n");
        return -1;
    }
    if (!header.has_tag) {
        std::fprintf(stderr, "[ERR]  Bad firmware directory\n");
        return -1;
    }
    if (header.format_version != 2 && header.format_version != 3)
        std::fprintf(stderr, "[ERR]  Unknown firmware format version %04x\n", header.format_version);

    // diroffset is in 64 bits: a damaged header must fail the seek, not wrap
    // to a small offset (from 2 GiB on the seek refuses it).
    const firmware::Span window = firmware::directory_window(header.diroffset, ipod->disk.sector_size);
    if (ipod_seek(&ipod->disk, static_cast<int64_t>(ipod->fw_start + window.position)) < 0) {
        std::fprintf(stderr, "[ERR]  Seek to diroffset (%08" PRIx64 ") failed.\n", header.diroffset);
        return -1;
    }
    ipod->diroffset = static_cast<int>(header.diroffset);
    // Every sector the window touches, whole: a directory that cannot be read
    // whole cannot account for every image it lists.
    int wanted = static_cast<int>(window.bytes);
    if (read_sectors(ipod, wanted) != wanted) {
        std::fprintf(stderr, "[ERR]  Read of directory failed.\n");
        return -1;
    }
    walk_directory(ipod, window);

    if (ipod->nimages >= 2 && header.format_version == 2) {
        if (ipod->directory[0].vers == 0) ipod->directory[0].vers = 3;
    }
    ipod->fw_offset =
        ipod->fw_start + firmware::image_base(header.format_version, ipod->nimages, ipod->disk.sector_size);
    return 0;
}

int getmodel(ipod_device* ipod, uint32_t ipod_version) {
    if (const formats::Model* row = formats::find_model(ipod_version)) {
        builtin_loaders::Image loader = builtin_loaders::for_model(row->code);
        ipod->model_name = row->name;
        ipod->model_num = row->num;
        ipod->model_code = row->code;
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
    uint64_t mask = ~static_cast<uint64_t>(ipod->disk.sector_size - 1);
    if (ipod->verbose) {
        std::printf("    Type         id  devOffset        len       addr entryOffset    chksum       vers   loadAddr   devOffset+len\n");
        for (int i = 0; i < ipod->nimages; i++) {
            const image_entry& e = ipod->directory[i];
            uint64_t end = e.devOffset + ((static_cast<uint64_t>(e.len) + ipod->disk.sector_size - 1) & mask);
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
        } else if (e.type == IMAGE_OSOS && firmware::entry_offset_past_length(e.len, e.entryOffset)) {
            // No sizes for an entry that contradicts itself: they would be nonsense.
            std::printf("    Main firmware - damaged entry: its boot loader would begin at byte %u, past its length "
                        "of %u bytes\n",
                        e.entryOffset, e.len);
        } else if (e.type == IMAGE_OSOS) {
            std::printf("    Main firmware - %u bytes\n", e.entryOffset);
            std::printf("    Third-party bootloader - %u bytes\n", e.len - e.entryOffset);
        } else {
            std::printf("    %s - %u bytes\n", image_type_name(e.type), e.len);
        }
    }
    std::printf("\n");
    return 0;
}

namespace image_io {

int check_directory_agrees(const ipod_device* ipod) {
    firmware::Extent images[MAX_IMAGES];
    int count = directory_extents(ipod, images);
    const firmware::Verdict verdict =
        firmware::check_directory(images, count, image_base(ipod), static_cast<uint64_t>(ipod->diroffset));
    if (verdict.ok()) return 0;
    std::fprintf(stderr, "[ERR]  Refusing to write: the firmware directory contradicts itself (%s).\n",
                 verdict.reason.c_str());
    return -1;
}

}  // namespace image_io
