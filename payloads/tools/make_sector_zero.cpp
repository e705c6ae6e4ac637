// Writes the installer's sector-zero template: 2048 bytes, laid out field by
// field.  A FAT32-style boot record whose only fields anyone reads are the
// "iPod" label and the partition table, then 1536 zero bytes.
//
// Usage: make_sector_zero <output file>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <vector>

#include "formats/partition_table.h"
#include "formats/sector_zero.h"

namespace {

namespace layout = formats::sector_zero;
namespace mbr = formats::mbr;
using layout::partition_entry_offset;

class Sector {
public:
    Sector() : bytes_(layout::kIpodSectorSize, 0) {}
    void put_bytes(size_t offset, std::initializer_list<uint8_t> values) {
        for (uint8_t value : values) bytes_.at(offset++) = value;
    }
    void put_text(size_t offset, const char* text, size_t length) {
        for (size_t i = 0; i < length; ++i) bytes_.at(offset + i) = static_cast<uint8_t>(text[i]);
    }
    void put_le(size_t offset, uint64_t value, size_t width) {
        for (size_t i = 0; i < width; ++i) bytes_.at(offset + i) = static_cast<uint8_t>(value >> (8 * i));
    }
    const std::vector<uint8_t>& bytes() const { return bytes_; }

private:
    std::vector<uint8_t> bytes_;
};

void write_boot_record_fields(Sector& s) {
    s.put_bytes(0, {0xEB, 0x58, 0x90});  // jump to the boot code at 90, then a no-op
    s.put_text(3, "MSDOS5.0", 8);         // OEM name
    s.put_le(11, 2048, 2);                // bytes per sector
    s.put_le(13, 8, 1);                   // sectors per cluster
    s.put_le(14, 512, 2);                 // reserved sectors
    s.put_le(16, 2, 1);                   // number of FATs
    s.put_le(17, 0, 2);                   // root directory entries
    s.put_le(19, 0, 2);                   // total sectors, 16-bit
    s.put_le(21, 0xF8, 1);                // media descriptor
    s.put_le(22, 0, 2);                   // sectors per FAT, 16-bit
    s.put_le(24, 63, 2);                  // sectors per track
    s.put_le(26, 255, 2);                 // heads
    s.put_le(28, 0, 4);                   // hidden sectors
    s.put_le(32, 14651280, 4);            // total sectors, 32-bit: the end of the data entry as stored
    s.put_le(36, 0, 4);                   // sectors per FAT, 32-bit
    s.put_le(40, 0, 2);                   // extended flags
    s.put_le(42, 0, 2);                   // file-system version
    s.put_le(44, 0, 4);                   // root directory cluster
    s.put_le(48, 0, 2);                   // FSInfo sector
    s.put_le(50, 0, 2);                   // backup boot sector
    // 52..63 reserved, zero
    s.put_le(64, 0x01, 1);                // drive number
    s.put_le(65, 0, 1);                   // reserved
    s.put_le(66, 0x29, 1);                // extended boot signature
    s.put_le(67, 0xA88B3652, 4);          // volume serial number
    s.put_bytes(layout::kVolumeLabelOffset, {0x69, 0x50, 0x6F, 0x64, 0x00, 0x4D, 0x45, 0x20, 0x20, 0x20, 0x20});  // "iPod", 0, "ME    "
    s.put_text(82, "FAT32   ", 8);        // file-system type
}

// Our own boot code, 16-bit real mode, loaded by a PC's firmware at
// 0000:7C00.  It says that this is no boot disk, waits for a key and asks the
// firmware to try the next boot device.
//
//   5A  FA          cli
//   5B  31 C0       xor  ax, ax
//   5D  8E D8       mov  ds, ax
//   5F  8E D0       mov  ss, ax
//   61  BC 00 7C    mov  sp, 7C00h
//   64  FB          sti
//   65  FC          cld
//   66  BE 80 7C    mov  si, 7C00h + 80h      ; the message below
//   69  AC          next: lodsb
//   6A  84 C0       test al, al
//   6C  74 09       jz   wait                 ; to 77
//   6E  B4 0E       mov  ah, 0Eh              ; teletype output
//   70  BB 07 00    mov  bx, 0007h            ; page 0, grey
//   73  CD 10       int  10h
//   75  EB F2       jmp  next                 ; to 69
//   77  31 C0       wait: xor ax, ax
//   79  CD 16       int  16h                  ; wait for a key
//   7B  CD 19       int  19h                  ; boot from the next device
//   7D  F4          stop: hlt
//   7E  EB FD       jmp  stop                 ; to 7D
//   80  the message, ending in a zero byte
// The rest of 90..427 stays zero.
void write_boot_code(Sector& s) {
    s.put_bytes(0x5A, {0xFA, 0x31, 0xC0, 0x8E, 0xD8, 0x8E, 0xD0, 0xBC, 0x00, 0x7C, 0xFB, 0xFC,
                       0xBE, 0x80, 0x7C, 0xAC, 0x84, 0xC0, 0x74, 0x09, 0xB4, 0x0E, 0xBB, 0x07,
                       0x00, 0xCD, 0x10, 0xEB, 0xF2, 0x31, 0xC0, 0xCD, 0x16, 0xCD, 0x19, 0xF4,
                       0xEB, 0xFD});
    static const char kMessage[] = "This is not a boot disk.\r\nPress any key to try the next one.\r\n";
    s.put_text(0x80, kMessage, sizeof kMessage);  // with its zero byte
    static_assert(0x80 + sizeof kMessage <= layout::kBootTextOffset);
}

struct Entry {
    int number;
    uint8_t status;
    uint8_t first_chs[3];
    uint8_t type;
    uint8_t last_chs[3];
    uint32_t first_sector;
    uint32_t sectors;
};

void write_partition_entry(Sector& s, const Entry& e) {
    size_t at = partition_entry_offset(e.number);
    s.put_le(at + mbr::kEntryStatus, e.status, 1);
    s.put_bytes(at + mbr::kEntryFirstChs, {e.first_chs[0], e.first_chs[1], e.first_chs[2]});
    s.put_le(at + mbr::kEntryType, e.type, 1);
    s.put_bytes(at + mbr::kEntryLastChs, {e.last_chs[0], e.last_chs[1], e.last_chs[2]});
    s.put_le(at + mbr::kEntryFirstSector, e.first_sector, 4);
    s.put_le(at + mbr::kEntrySectorCount, e.sectors, 4);
}

void write_partition_table(Sector& s) {
    s.put_text(layout::kBootTextOffset, "\r\nApple iPod      ", 18);
    write_partition_entry(s, {layout::kFirmwareEntry, 0x00, {0x01, 0x01, 0x00}, 0x00, {0xFE, 0x3F, 0x01},
                              layout::kFirmwareFirstSector, layout::kFirmwareSectors});
    write_partition_entry(s, {layout::kDataEntry, 0x00, {0x00, 0x01, 0x03}, 0x0B, {0xFE, 0xFF, 0x8F},
                              layout::kDataFirstSector, layout::kTemplateDataSectors});
    write_partition_entry(s, {layout::kLinuxEntry, 0x00, {0x00, 0x01, 0x02}, 0x83, {0xFE, 0x3F, 0x02},
                              layout::kLinuxFirstSector, layout::kLinuxSectors});
    write_partition_entry(s, {4, 0x00, {0, 0, 0}, 0x00, {0, 0, 0}, 0, 0});
    s.put_bytes(layout::kBootSignatureOffset, {0x55, 0xAA});
    // 512..2047 stay zero.
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: make_sector_zero <output file>\n");
        return 2;
    }
    Sector sector;
    write_boot_record_fields(sector);
    write_boot_code(sector);
    write_partition_table(sector);
    std::ofstream out(argv[1], std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(sector.bytes().data()), static_cast<std::streamsize>(sector.bytes().size()));
    out.close();
    if (!out) {
        std::fprintf(stderr, "make_sector_zero: cannot write %s\n", argv[1]);
        return 1;
    }
    return 0;
}
