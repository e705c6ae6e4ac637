// Fuzz target: the firmware partition's header and image directory, the
// model table and the listing, and the copy of image 0 into a .ipod file.
// None of them writes to the disk.  The directory skarpel reads is also
// checked against the format library's decoding of the disk's own bytes, the
// way the installer reads it: one rule for where the directory lies and how
// far it reaches, so both must count the same images with the same fields;
// and the library's check of the directory and the boot loader's placement,
// which the installer trusts before its first write, run on every input.
//
// Input: a disk recipe (disk_recipe.h).  Options: bit 0 verbose, bit 4 also
// read image 0 into a file (the in-memory input file is the output here).
#include <vector>

#include "formats/firmware_directory.h"
#include "formats/loader_placement.h"
#include "tests/fuzz/fuzz_session.h"

namespace {

namespace firmware = formats::firmware;

// count bytes of the disk from `at`; bytes past its end read as zeros.
std::vector<uint8_t> disk_bytes(const std::vector<uint8_t>& disk, uint64_t at, uint64_t count) {
    std::vector<uint8_t> bytes(count, 0);
    for (uint64_t i = 0; i < count && at + i < disk.size(); i++) bytes[i] = disk[at + i];
    return bytes;
}

// The installer's way: the header, then every sector of the directory's window.
void check_one_rule(const std::vector<uint8_t>& disk, const ipod_device* ipod) {
    const auto sector_size = static_cast<uint64_t>(ipod->disk.sector_size);
    const firmware::Header header = firmware::read_header(disk_bytes(disk, ipod->fw_start, sector_size).data());
    const firmware::Span window = firmware::directory_window(header.diroffset, sector_size);
    const std::vector<uint8_t> sectors = disk_bytes(disk, ipod->fw_start + window.position, window.bytes);
    firmware::Entry entries[firmware::kMaxEntries];
    const int count = firmware::decode_directory(sectors.data(), sectors.size(), window.first_entry, entries);
    if (count != ipod->nimages)
        fuzzdisk::rule_broken("skarpel counts %d images, the format library %d", ipod->nimages, count);
    for (int i = 0; i < count; i++) {
        const image_entry& e = ipod->directory[i];
        if (e.type != entries[i].type || e.devOffset != entries[i].devOffset || e.len != entries[i].len ||
            e.entryOffset != entries[i].entryOffset || e.chksum != entries[i].chksum)
            fuzzdisk::rule_broken("image %d differs between skarpel and the format library", i + 1);
    }
    if (ipod->fw_offset - ipod->fw_start != firmware::image_base(header.format_version, count, sector_size))
        fuzzdisk::rule_broken("skarpel and the format library count devOffset from different places");
}

// What the installer computes before its first write, on whatever the disk says.
void place_a_loader(const ipod_device* ipod) {
    firmware::Extent images[firmware::kMaxEntries];
    for (int i = 0; i < ipod->nimages; i++)
        images[i] = {ipod->directory[i].devOffset, ipod->directory[i].len, ipod->directory[i].entryOffset};
    const uint64_t base = ipod->fw_offset - ipod->fw_start, sector = static_cast<uint64_t>(ipod->disk.sector_size);
    const firmware::Verdict verdict =
        firmware::check_directory(images, ipod->nimages, base, static_cast<uint64_t>(ipod->diroffset));
    const formats::loader::Placement placement = formats::loader::place_loader(images, ipod->nimages, sector, 61996);
    const uint64_t end = formats::loader::end_after_placement(images, ipod->nimages, base, sector,
                                                              static_cast<uint64_t>(ipod->diroffset), placement);
    if (verdict.ok() && end < base + images[0].devOffset + placement.written)
        fuzzdisk::rule_broken("the images would end before image 0 does");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static fuzzdisk::Recipe recipe;
    fuzzdisk::decode_recipe(data, size, &recipe);
    fuzzdisk::Session session(recipe, recipe.options & 1);
    const bool ready = session.identify();
    ipod_device* ipod = session.ipod();
    if (ipod->nimages > 0) {
        check_one_rule(recipe.disk, ipod);
        place_a_loader(ipod);
    }
    if (!ready) return 0;
    session.start_action();
    list_images(ipod);
    if (recipe.options & 16) read_firmware(ipod, session.file_path());
    session.check_no_writes("listing and reading the firmware");
    return 0;
}
