// The partition table of sector 0: a PC table carrying the iPod's marks (a
// "winpod") or an Apple partition map (a "macpod").  Records up to four
// partitions and the byte position of the firmware partition, and lists them.
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "formats/byte_order.h"
#include "formats/partition_table.h"
#include "patcher/partition_table.h"

namespace mbr = formats::mbr;
namespace apm = formats::apm;

namespace {

constexpr int kHfsType = -1;

struct partition_type {
    int code;
    const char* name;
};

// Closed by a row without a name.
const partition_type kPartitionTypes[] = {
    {0x00, "Empty"},
    {0x01, "FAT12"},
    {0x02, "XENIX root"},
    {0x03, "XENIX usr"},
    {0x04, "FAT16 <32M"},
    {0x05, "Extended"},
    {0x06, "FAT16"},
    {0x07, "HPFS/NTFS"},
    {0x08, "AIX"},
    {0x09, "AIX bootable"},
    {0x0A, "OS/2 Boot Manager"},
    {0x0B, "W95 FAT32"},
    {0x0C, "W95 FAT32 (LBA)"},
    {0x0E, "W95 FAT16 (LBA)"},
    {0x0F, "W95 Ext'd (LBA)"},
    {0x10, "OPUS"},
    {0x11, "Hidden FAT12"},
    {0x12, "Compaq diagnostics"},
    {0x14, "Hidden FAT16 <32M"},
    {0x16, "Hidden FAT16"},
    {0x17, "Hidden HPFS/NTFS"},
    {0x18, "AST SmartSleep"},
    {0x1B, "Hidden W95 FAT32"},
    {0x1C, "Hidden W95 FAT32 (LBA)"},
    {0x1E, "Hidden W95 FAT16 (LBA)"},
    {0x24, "NEC DOS"},
    {0x39, "Plan 9"},
    {0x3C, "PartitionMagic recovery"},
    {0x40, "Venix 80286"},
    {0x41, "PPC PReP Boot"},
    {0x42, "SFS"},
    {0x4D, "QNX4.x"},
    {0x4E, "QNX4.x 2nd part"},
    {0x4F, "QNX4.x 3rd part"},
    {0x50, "OnTrack DM"},
    {0x51, "OnTrack DM6 Aux1"},
    {0x52, "CP/M"},
    {0x53, "OnTrack DM6 Aux3"},
    {0x54, "OnTrackDM6"},
    {0x55, "EZ-Drive"},
    {0x56, "Golden Bow"},
    {0x5C, "Priam Edisk"},
    {0x61, "SpeedStor"},
    {0x63, "GNU HURD or SysV"},
    {0x64, "Novell Netware 286"},
    {0x65, "Novell Netware 386"},
    {0x70, "DiskSecure Multi-Boot"},
    {0x75, "PC/IX"},
    {0x80, "Old Minix"},
    {0x81, "Minix / old Linux"},
    {0x82, "Linux swap / Solaris"},
    {0x83, "Linux"},
    {0x84, "OS/2 hidden C: drive"},
    {0x85, "Linux extended"},
    {0x86, "NTFS volume set"},
    {0x87, "NTFS volume set"},
    {0x88, "Linux plaintext"},
    {0x8E, "Linux LVM"},
    {0x93, "Amoeba"},
    {0x94, "Amoeba BBT"},
    {0x9F, "BSD/OS"},
    {0xA0, "IBM Thinkpad hibernation"},
    {0xA5, "FreeBSD"},
    {0xA6, "OpenBSD"},
    {0xA7, "NeXTSTEP"},
    {0xA8, "Darwin UFS"},
    {0xA9, "NetBSD"},
    {0xAB, "Darwin boot"},
    {0xB7, "BSDI fs"},
    {0xB8, "BSDI swap"},
    {0xBB, "Boot Wizard hidden"},
    {0xBE, "Solaris boot"},
    {0xBF, "Solaris"},
    {0xC1, "DRDOS/sec (FAT-12)"},
    {0xC4, "DRDOS/sec (FAT-16 < 32M)"},
    {0xC6, "DRDOS/sec (FAT-16)"},
    {0xC7, "Syrinx"},
    {0xDA, "Non-FS data"},
    {0xDB, "CP/M / CTOS / ..."},
    {0xDE, "Dell Utility"},
    {0xDF, "BootIt"},
    {0xE1, "DOS access"},
    {0xE3, "DOS R/O"},
    {0xE4, "SpeedStor"},
    {0xEB, "BeOS fs"},
    {0xEE, "EFI GPT"},
    {0xEF, "EFI (FAT-12/16/32)"},
    {0xF0, "Linux/PA-RISC boot"},
    {0xF1, "SpeedStor"},
    {0xF4, "SpeedStor"},
    {0xF2, "DOS secondary"},
    {0xFD, "Linux raid autodetect"},
    {0xFE, "LANstep"},
    {0xFF, "BBT"},
    {0, nullptr},
};

// Reads one sector at the current position into the transfer buffer.  A read that
// delivers fewer bytes than a sector leaves the rest of the sector zero, so
// no byte of an earlier drive is ever taken for this one.
int read_sector(ipod_device* ipod) {
    int got = ipod_read(&ipod->disk, sector_buffer(ipod), ipod->disk.sector_size);
    if (got < 0) return -1;
    if (got == 0) {
        print_read_error();
        return -1;
    }
    if (got < ipod->disk.sector_size) std::memset(sector_buffer(ipod) + got, 0, ipod->disk.sector_size - got);
    return 0;
}

int read_mbr(ipod_device* ipod, int silent) {
    if (!mbr::has_ipod_mark(sector_buffer(ipod))) {
        if (!silent) std::fprintf(stderr, "[ERR]  Drive is not an iPod, aborting\n");
        return -1;
    }
    ipod->is_macpod = 0;
    static_assert(MAX_PARTITIONS == mbr::kEntries);
    for (int i = 0; i < MAX_PARTITIONS; i++) {
        const mbr::Entry entry = mbr::read_entry(sector_buffer(ipod), i);
        ipod->partitions[i].type = entry.type;
        ipod->partitions[i].start = entry.first_sector;
        ipod->partitions[i].size = entry.sector_count;
    }
    return 0;
}

int read_apm(ipod_device* ipod) {
    apm::MapWalk walk(sector_buffer(ipod));
    ipod->is_macpod = 1;
    std::memset(ipod->partitions, 0, sizeof(ipod->partitions));
    int slot = 0;
    // The record has four slots: once they are full the rest of the map is
    // not read, so nothing beyond them can be written.
    while (walk.more() && slot < MAX_PARTITIONS) {
        if (ipod_seek(&ipod->disk, static_cast<int64_t>(walk.position())) < 0) {
            std::fprintf(stderr, "[ERR]  Seek failed whilst reading APM\n");
            return -1;
        }
        if (read_sector(ipod) < 0) return -1;
        if (!walk.take(sector_buffer(ipod))) break;
        const apm::MapEntry entry = apm::read_map_entry(sector_buffer(ipod));
        int type;
        if (apm::type_name_is(sector_buffer(ipod), "Apple_MDFW"))
            type = 0;
        else if (apm::type_name_is(sector_buffer(ipod), "Apple_HFS"))
            type = kHfsType;
        else
            continue;
        ipod->partitions[slot].start = entry.start;
        ipod->partitions[slot].size = entry.size;
        ipod->partitions[slot].type = type;
        slot++;
    }
    return 0;
}

}  // namespace

uint32_t be2int(const unsigned char* buf) { return formats::load_be32(buf); }

const char* get_parttype(int pt) {
    if (pt == kHfsType) return "HFS/HFS+";
    for (const partition_type* row = kPartitionTypes; row->name; row++)
        if (row->code == pt) return row->name;
    return "Unknown";
}

int read_partinfo(ipod_device* ipod, int silent) {
    // Sector 0, at the position the freshly opened device stands on.
    if (read_sector(ipod) < 0) return -1;
    int result;
    if (mbr::has_signature(sector_buffer(ipod))) {
        result = read_mbr(ipod, silent);
    } else if (apm::is_driver_map(sector_buffer(ipod))) {
        result = read_apm(ipod);
    } else {
        if (!silent) std::fprintf(stderr, "[ERR]  Bad boot sector signature\n");
        result = -1;
    }
    if (result < 0) return -1;
    ipod->fw_start = static_cast<uint64_t>(ipod->partitions[0].start) * static_cast<uint64_t>(ipod->disk.sector_size);
    return 0;
}

void display_partinfo(ipod_device* ipod) {
    double sectors_per_mib = 1048576.0 / ipod->disk.sector_size;
    std::printf("[INFO] Part    Start Sector    End Sector   Size (MB)   Type\n");
    for (int i = 0; i < MAX_PARTITIONS; i++) {
        const partition_info& p = ipod->partitions[i];
        if (p.start == 0) continue;
        // The end in 64 bits: a damaged table must not show a wrapped end.
        uint64_t end = static_cast<uint64_t>(p.start) + p.size - 1;
        std::printf("[INFO]    %d      %10lu    %10llu  %10.1f   %s (0x%02x)\n", i,
                    static_cast<unsigned long>(p.start), static_cast<unsigned long long>(end),
                    p.size / sectors_per_mib, get_parttype(p.type), static_cast<unsigned>(p.type));
    }
}
