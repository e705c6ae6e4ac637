/*
 * Reads the iPod's partition table, geometry and firmware directory and stops at the first reason
 * to refuse. CheckPresentSectorZero comes first because it yields the data partition's span, which
 * CheckDevice then holds against the disk's size. CheckDevice opens the drive read-only and passes
 * that one open drive to CheckGeometry and check_firmware. CheckLinuxPartition belongs to the
 * later moment when the new table is on the disk, and uses the same entry tests.
 */
#include "installer/install_checks.h"

#include <cstdio>

#include "formats/loader_placement.h"
#include "formats/model_table.h"
#include "formats/partition_table.h"
#include "installer/firmware_layout.h"
#include "formats/sector_zero.h"
#include "platform/raw_disk.h"

namespace installer {

using namespace formats::sector_zero;  // the iPod's sector zero and the installed layout
namespace {

// The patching tool assembles image 0 with its boot loader in its one transfer buffer.
constexpr uint64_t kToolBufferBytes = formats::loader::kTransferBufferSize;

// An unused slot needs both type 0 and length 0: the Apple firmware partition also has type 0, so
// the type alone would make it look empty.
struct Entry {
    uint8_t type;
    PartitionSpan span;
    bool empty() const { return type == 0 && span.count == 0; }
};

// Partitions are numbered from 1, as in the messages, while read_entry counts from 0: number 4
// reads index 3.
Entry entry_of(const uint8_t* sector, int number) {
    const formats::mbr::Entry entry = formats::mbr::read_entry(sector, number - 1);
    return {entry.type, {entry.first_sector, entry.sector_count}};
}

// Type, start and length must all match. A type 0x83 partition of another size or place is
// therefore somebody else's, and CheckPresentSectorZero refuses to drop it.
bool is_template_linux_entry(const Entry& entry) {
    return entry.type == 0x83 && entry.span.first == kLinuxFirstSector && entry.span.count == kLinuxSectors;
}

// The label the installer's discovery looks for, and a PC table's signature.
bool has_ipod_marks(const uint8_t* sector) {
    return formats::mbr::has_short_mark(sector) && formats::mbr::has_signature(sector);
}

// The order matters: the directory must be read and agree with itself before its model key or its
// image positions mean anything. The read takes a byte offset, so sector 63 becomes 63 x 2048 =
// 129,024.
Outcome check_firmware(LockedDrive& drive, uint64_t loader_length) {
    FirmwareDirectory directory;
    if (Outcome why = ReadFirmwareDirectory(drive, kFirmwareFirstSector * kIpodSectorSize, directory); !why.empty())
        return why;
    if (Outcome why = CheckDirectoryAgrees(directory); !why.empty()) return why;
    if (ModelKey(directory) != formats::kVideoModelKey) {
        char version[16];
        std::snprintf(version, sizeof version, "%08x", directory.entries[0].vers);
        return std::string("the firmware is not an iPod Video's (its version is ") + version + ")";
    }
    const LoaderPlacement placement = PlaceLoader(directory, loader_length);
    // This limits the size of image 0 with its loader, whatever room the partition has; the next
    // test limits where the images end. Exactly the buffer's size still passes.
    if (placement.firmware_and_loader > kToolBufferBytes)
        return "the main firmware image is too large for the boot loader to be added to it (" +
               WithCommas(placement.firmware_and_loader) + " bytes; at most " + WithCommas(kToolBufferBytes) + ")";
    // 32,067 sectors of 2048 bytes make 65,673,216 bytes. An end equal to that is accepted, one
    // byte more is refused.
    const uint64_t limit = kFirmwareSectors * kIpodSectorSize;
    if (placement.end > limit)
        return "the firmware images, with the boot loader added, would end at byte " + WithCommas(placement.end) +
               " of the firmware partition, past the " + WithCommas(kFirmwareSectors) + " sectors (" +
               WithCommas(limit) + " bytes) it keeps";
    return {};
}

}  // namespace

// `data` is set only after every test has passed, so a refusal leaves the caller's span as it was.
Outcome CheckPresentSectorZero(const uint8_t* sector, PartitionSpan& data) {
    if (!has_ipod_marks(sector))
        return "the disk's sector zero is not an iPod's (no \"iPod\" label at byte 71 and 55 AA at byte 510)";
    const Entry firmware = entry_of(sector, kFirmwareEntry);
    if (firmware.type != 0 || firmware.span.first != kFirmwareFirstSector)
        return "partition 1 of the iPod is not the Apple firmware partition (type 0 at sector 63)";
    const Entry present_data = entry_of(sector, kDataEntry);
    if (present_data.span.count == 0) return "the iPod's partition table has no data partition";
    // A start at sector 48,195 passes and 48,194 is refused, since the Linux partition would
    // overlap it.
    if (present_data.span.first < kDataFirstSector)
        return "the iPod's data partition starts at sector " + WithCommas(present_data.span.first) +
               ", inside the space the Linux partition needs (it may start at sector " +
               WithCommas(kDataFirstSector) + " at the earliest)";
    const Entry third = entry_of(sector, kLinuxEntry);
    const Entry fourth = entry_of(sector, 4);
    if ((!third.empty() && !is_template_linux_entry(third)) || !fourth.empty())
        return "the iPod's partition table holds a partition 3 or 4 that the new table would drop";
    data = present_data.span;
    return {};
}

Outcome CheckGeometry(LockedDrive& drive, const std::string& devicePath) {
    const int sector_size = platform::drive_sector_size(drive.handle());
    if (sector_size != static_cast<int>(kIpodSectorSize))
        return devicePath + " has " + std::to_string(sector_size) + "-byte sectors; the install needs an iPod's "
               "2048-byte sectors";
    const int64_t bytes = platform::drive_size(drive.handle());
    // The negative result must be caught before the cast below: as an unsigned number it would be
    // huge and pass the minimum.
    if (bytes < 0) return "cannot take the size of " + devicePath + ": " + SystemReason();
    // The division drops a part sector, so the smallest accepted disk has 48,195 x 2048 =
    // 98,703,360 bytes; one byte fewer counts as 48,194 sectors.
    if (static_cast<uint64_t>(bytes) / kIpodSectorSize < kDataFirstSector)
        return devicePath + " has only " + WithCommas(static_cast<uint64_t>(bytes) / kIpodSectorSize) +
               " sectors; the install needs at least " + WithCommas(kDataFirstSector);
    return {};
}

Outcome CheckDevice(const platform::DriveLocation& device, const PartitionSpan& data, uint64_t loader_length) {
    LockedDrive drive;
    if (Outcome why = drive.open(device, platform::DiskAccess::read_only); !why.empty()) return why;
    if (Outcome why = CheckGeometry(drive, device.name); !why.empty()) return why;
    const uint64_t sectors = static_cast<uint64_t>(platform::drive_size(drive.handle())) / kIpodSectorSize;
    // end() is the sector after the last one, so a partition may reach exactly to the disk's end.
    // With first 48,195 and count 1,000 it is 49,195, and the message names 49,194 as the last
    // sector.
    if (data.end() > sectors)
        return "the iPod's data partition (sectors " + WithCommas(data.first) + " to " + WithCommas(data.end() - 1) +
               ") runs past the end of the disk (" + WithCommas(sectors) + " sectors)";
    return check_firmware(drive, loader_length);
}

Outcome CheckLinuxPartition(const uint8_t* sector) {
    const Entry linux_entry = entry_of(sector, kLinuxEntry);
    const Entry data = entry_of(sector, kDataEntry);
    // Slot 3 must hold exactly the expected Linux entry, not just something, because the root
    // image is written to that place.
    if (!has_ipod_marks(sector) || !is_template_linux_entry(linux_entry))
        return "the iPod's partition table has no Linux partition at sector " + WithCommas(kLinuxFirstSector) +
               " (its new sector zero has not been written)";
    if (data.span.first < kDataFirstSector)
        return "the iPod's data partition starts at sector " + WithCommas(data.span.first) +
               ", inside the Linux partition";
    return {};
}

}  // namespace installer
