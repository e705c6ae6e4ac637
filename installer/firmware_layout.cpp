#include "installer/firmware_layout.h"

#include <algorithm>
#include <cstring>

#include "installer/sector_zero_layout.h"

namespace installer {
namespace {

constexpr uint64_t kSector = kIpodSectorSize;
constexpr size_t kEntrySize = 40;
constexpr size_t kMaxEntries = 10;

uint64_t align_up(uint64_t value) { return (value + kSector - 1) / kSector * kSector; }

Outcome read_header(LockedDrive& drive, uint64_t fw_start, uint64_t& diroffset, uint16_t& format) {
    TransferBuffer header(kSector);
    if (!header || !drive.read_at(fw_start, header.data(), kSector))
        return "the firmware partition's header cannot be read: " + SystemReason();
    if (std::memcmp(header.data(), "{{~~", 4) != 0 || std::memcmp(header.data() + 0x100, "]ih[", 4) != 0)
        return "the firmware partition carries no Apple firmware header";
    diroffset = uint64_t{le32_at(header.data(), 0x104)} + 0x200;
    format = le16_at(header.data(), 0x10A);
    return {};
}

}  // namespace

Outcome ReadFirmwareDirectory(LockedDrive& drive, uint64_t fw_start, FirmwareDirectory& directory) {
    directory = {};
    uint64_t diroffset = 0;
    uint16_t format = 0;
    if (Outcome why = read_header(drive, fw_start, diroffset, format); !why.empty()) return why;

    // The directory's window of ten entries may cross into the next sector.
    const uint64_t rem = diroffset % kSector;
    TransferBuffer sectors(2 * kSector);
    if (!sectors || !drive.read_at(fw_start + diroffset - rem, sectors.data(), 2 * kSector))
        return "the firmware partition's directory cannot be read: " + SystemReason();
    for (size_t i = 0; i < kMaxEntries; ++i) {
        const uint8_t* entry = sectors.data() + rem + i * kEntrySize;
        if (std::memcmp(entry, "!ATA", 4) != 0) break;
        directory.entries.push_back({le32_at(entry, 0x0C), le32_at(entry, 0x10), le32_at(entry, 0x18),
                                     le32_at(entry, 0x20)});
    }
    if (directory.entries.empty()) return "the firmware partition's directory holds no image";
    directory.directory_end = diroffset + kEntrySize * directory.entries.size();
    // Image offsets count from the partition's start only in the older format
    // with more than one image; otherwise from its second sector.
    directory.image_base = (format == 2 && directory.entries.size() >= 2) ? 0 : kSector;
    return {};
}

LoaderPlacement PlaceLoader(const FirmwareDirectory& directory, uint64_t loader_length) {
    const FirmwareEntry& main = directory.entries.at(0);
    const uint64_t firmware = main.entryOffset ? main.entryOffset : align_up(main.len);
    const uint64_t grown = uint64_t{main.devOffset} + firmware + align_up(loader_length);

    uint64_t shift = 0;
    if (directory.entries.size() >= 2 && grown > directory.entries[1].devOffset)
        shift = grown - directory.entries[1].devOffset;

    uint64_t end = std::max(directory.directory_end, directory.image_base + grown);
    for (size_t i = 1; i < directory.entries.size(); ++i) {
        const FirmwareEntry& image = directory.entries[i];
        end = std::max(end, directory.image_base + image.devOffset + align_up(image.len) + shift);
    }
    return {firmware + align_up(loader_length), end};
}

}  // namespace installer
