/*
 * Reads the firmware partition's header and image directory from a locked drive and answers
 * questions about them. ReadFirmwareDirectory does the reading and must come first;
 * CheckDirectoryAgrees, PlaceLoader and ModelKey then work only on the FirmwareDirectory it filled
 * and do not touch the drive. Decoding and arithmetic are left to the format library, and this
 * code converts between its types and the installer's. Offsets in the result count from the
 * partition's start, not the drive's.
 */
#include "installer/firmware_layout.h"

#include "formats/firmware_directory.h"
#include "formats/loader_placement.h"
#include "formats/model_table.h"
#include "formats/sector_zero.h"

namespace installer {

using namespace formats::sector_zero;  // the iPod's sector zero and the installed layout
namespace {

namespace firmware = formats::firmware;

constexpr uint64_t kSector = kIpodSectorSize;

// Reads one whole sector, and refuses the partition unless both the banner and the tag are found,
// so that no directory offset is taken from something else.
Outcome read_header(LockedDrive& drive, uint64_t fw_start, firmware::Header& header) {
    TransferBuffer sector(kSector);
    if (!sector || !drive.read_at(fw_start, sector.data(), kSector))
        return "the firmware partition's header cannot be read: " + SystemReason();
    header = firmware::read_header(sector.data());
    if (!header.has_banner || !header.has_tag) return "the firmware partition carries no Apple firmware header";
    return {};
}

// Keeps the order of the entries, which matters because image 0 is the main firmware.
std::vector<firmware::Extent> extents_of(const FirmwareDirectory& directory) {
    std::vector<firmware::Extent> images;
    for (const FirmwareEntry& entry : directory.entries) images.push_back({entry.devOffset, entry.len, entry.entryOffset});
    return images;
}

}  // namespace

// The result is emptied first and filled only after the last check, so a failure leaves no entries
// from an earlier call.
Outcome ReadFirmwareDirectory(LockedDrive& drive, uint64_t fw_start, FirmwareDirectory& directory) {
    directory = {};
    firmware::Header header;
    if (Outcome why = read_header(drive, fw_start, header); !why.empty()) return why;

    // The directory need not be read from its own first byte: the window says which bytes to read,
    // relative to the partition, and first_entry tells the decoder where in them the entries
    // begin.
    const firmware::Span window = firmware::directory_window(header.diroffset, kSector);
    TransferBuffer sectors(window.bytes);
    if (!sectors || !drive.read_at(fw_start + window.position, sectors.data(), window.bytes))
        return "the firmware partition's directory cannot be read: " + SystemReason();
    firmware::Entry entries[firmware::kMaxEntries];
    const int count = firmware::decode_directory(sectors.data(), window.bytes, window.first_entry, entries);
    // After a successful read there is thus at least one entry, the main firmware.
    if (count == 0) return "the firmware partition's directory holds no image";
    for (int i = 0; i < count; ++i)
        directory.entries.push_back({entries[i].devOffset, entries[i].len, entries[i].entryOffset, entries[i].vers});
    directory.diroffset = header.diroffset;
    // Counts the entries decoded, not the most there could be: with three, the end lies three
    // entry sizes past diroffset.
    directory.directory_end = header.diroffset + firmware::kEntrySize * directory.entries.size();
    directory.image_base = firmware::image_base(header.format_version, count, kSector);
    return {};
}

Outcome CheckDirectoryAgrees(const FirmwareDirectory& directory) {
    const std::vector<firmware::Extent> images = extents_of(directory);
    const firmware::Verdict verdict = firmware::check_directory(images.data(), static_cast<int>(images.size()),
                                                                directory.image_base, directory.diroffset);
    if (verdict.ok()) return {};
    return "the iPod's firmware directory contradicts itself: " + verdict.reason;
}

LoaderPlacement PlaceLoader(const FirmwareDirectory& directory, uint64_t loader_length) {
    const std::vector<firmware::Extent> images = extents_of(directory);
    const int count = static_cast<int>(images.size());
    // The placement is worked out first because the end depends on it: end_after_placement takes
    // it along with the images as they are now.
    const formats::loader::Placement placement =
        formats::loader::place_loader(images.data(), count, kSector, loader_length);
    return {placement.written, formats::loader::end_after_placement(images.data(), count, directory.image_base,
                                                                     kSector, directory.directory_end, placement)};
}

// An empty directory gives 0 instead of reading an entry that is not there.
uint32_t ModelKey(const FirmwareDirectory& directory) {
    return directory.entries.empty() ? 0 : formats::model_key(directory.entries[0].vers);
}

}  // namespace installer
