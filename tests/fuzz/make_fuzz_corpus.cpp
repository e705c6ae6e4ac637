// Remakes the seed corpora of the fuzz targets from disks built by the
// project's fixture builder: usage  make-fuzz-corpus <corpus folder>.
// Writes <folder>/<target>/seed-<name> files (replacing seeds of the same
// name, leaving regression files alone).  The seeds are recipes
// (disk_recipe.h): the built image's non-zero sectors, the target's option
// byte and an input file.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "tests/fuzz/disk_recipe.h"
#include "tests/support/disk_bytes.h"
#include "tests/support/ipod_image.h"
#include "tests/support/temp_dir.h"

namespace {

using testsupport::FirmwareImageSpec;
using testsupport::IpodImageSpec;
using testsupport::PartitionMap;

// The number and code must suit the version in the spec's images, since they go into the header of
// the disk's .ipod seeds: 0xB012 goes with 5 and "ipvd", 0xC005 with 4 and "nano".
struct Disk {
    std::string name;
    IpodImageSpec spec;
    int model_num;     // of the main firmware's model
    const char* code;  // its four-letter code
};

// The fault byte of a recipe (disk_recipe.h).
constexpr uint8_t kRead = 0 << 5, kWrite = 1 << 5, kSeek = 2 << 5, kWriteAndLater = 3 << 5, kShort = 128;

// The target names the folder and the name becomes seed-<name> in it, so two seeds of one target
// need different names or the later replaces the earlier.
struct Seed {
    std::string target, name;
    std::vector<uint8_t> bytes;
};

FirmwareImageSpec image(const char* tag, uint32_t devOffset, uint32_t len, uint32_t vers = 0xB012) {
    FirmwareImageSpec fw;
    fw.tag = tag;
    fw.devOffset = devOffset;
    fw.len = len;
    fw.addr = 0x10000000;
    fw.vers = vers;
    fw.fill_bytes = false;  // the seeds keep only the disk's structures
    return fw;
}

// A firmware partition of `fw_sectors` at sector 63 with the data partition
// right behind it, so a write past partition 0 lands on data in the disk.
IpodImageSpec compact(uint32_t sector_size, uint32_t fw_sectors) {
    IpodImageSpec spec;
    spec.sector_size = sector_size;
    // With 700 sectors the data partition starts at 763 and the disk ends at sector 827. The
    // callers pair 700 sectors of 2048 bytes with 2800 of 512, both 1433600 bytes, so the same
    // image offsets fit either way.
    spec.partitions = {{63, fw_sectors, 0x00, "Apple_MDFW"}, {63 + fw_sectors, 64, 0x0B, "Apple_HFS"}};
    spec.total_bytes = uint64_t{63 + fw_sectors + 64} * sector_size;
    // Clear of the directory (partition bytes 0x4200 on) for every sector size and format.
    spec.images = {image("soso", 0x5000, 0x30123), image("crsr", 0x35800, 0x8000), image("dpua", 0x3D800, 0x1011),
                   image("ebih", 0x3F000, 0x800)};
    return spec;
}

// Most disks are the compact one with a single trait changed, so each brings one layout or
// directory case to the targets.
std::vector<Disk> disks() {
    std::vector<Disk> list;
    IpodImageSpec video = testsupport::video_ipod_spec(3u << 20);
    for (auto& fw : video.images) fw.fill_bytes = false;
    list.push_back({"video", video, 5, "ipvd"});
    list.push_back({"compact-mbr-2048", compact(2048, 700), 5, "ipvd"});

    IpodImageSpec small_sectors = compact(512, 2800);
    small_sectors.short_mark = false;
    small_sectors.long_mark = true;
    list.push_back({"compact-mbr-512-long-mark", small_sectors, 5, "ipvd"});

    for (uint32_t block : {2048u, 512u}) {
        IpodImageSpec apple = compact(block, block == 2048 ? 700 : 2800);
        apple.map = PartitionMap::apple;
        apple.apple_block_size = block;
        // The map lists itself first and fills sectors 1 to 62, up to the firmware at 63. From
        // here on partitions[0] of the spec is the map's own entry and not the firmware partition.
        apple.partitions.insert(apple.partitions.begin(), {1, 62, 0, "Apple_partition_map"});
        list.push_back({"apple-map-" + std::to_string(block), apple, 5, "ipvd"});
    }

    IpodImageSpec format2 = compact(2048, 700);
    format2.format_version = 2;
    list.push_back({"format-2", format2, 5, "ipvd"});

    IpodImageSpec loader = compact(2048, 700);
    // The entry point lies 0x800 bytes before the image's end. The image now ends at 0x5000 +
    // 0x30000 = 0x35000, below "crsr" at 0x35800.
    loader.images[0].entryOffset = 0x2F800;
    loader.images[0].len = 0x2F800 + 0x800;  // ends before image 2
    loader.images[0].loadAddr = 0xFFFFFFFF;
    list.push_back({"with-bootloader", loader, 5, "ipvd"});

    IpodImageSpec one = compact(2048, 700);
    one.images.resize(1);
    list.push_back({"one-image", one, 5, "ipvd"});

    IpodImageSpec ten = compact(2048, 700);
    ten.images.clear();
    // Eleven entries are one more than the ten-entry window. Each image is 0x7000 long in a 0x8000
    // step, so they do not overlap, and the last ends at 0x5C000, well inside the partition.
    for (uint32_t i = 0; i < 11; ++i) ten.images.push_back(image(i ? "crsr" : "soso", 0x5000 + i * 0x8000, 0x7000));
    list.push_back({"eleven-entries", ten, 5, "ipvd"});

    // The ten-entry window runs past the end of the directory's sector.
    IpodImageSpec edge = compact(2048, 700);
    // Puts the directory at partition byte 0x4700, 256 bytes before the sector ends at 0x4800. Six
    // 40-byte entries fit there and the seventh crosses the border.
    edge.dir_field = 0x4000 + 0x500;
    edge.images.clear();
    for (uint32_t i = 0; i < 8; ++i) edge.images.push_back(image(i ? "dpua" : "soso", 0x5000 + i * 0x8000, 0x7000));
    list.push_back({"directory-at-sector-end", edge, 5, "ipvd"});

    IpodImageSpec nano = compact(2048, 700);
    for (auto& fw : nano.images) fw.vers = 0xC005;
    nano.images[1].tag = "xxxx";  // a tag that is none of the four
    list.push_back({"nano-unknown-tag", nano, 4, "nano"});
    return list;
}

// The fixture builder writes to a path, so the image goes through a temporary file and is read
// back.
std::vector<uint8_t> build_disk(const IpodImageSpec& spec) {
    testsupport::TempDir dir;
    std::string path = dir.file("disk.img");
    testsupport::build_ipod_image(path, spec);
    auto bytes = testsupport::read_whole_file(path);
    // Cuts only the tail; the table at the front stays as built and may describe sectors past the
    // cut.
    if (bytes.size() > fuzzdisk::kMaxDiskBytes) bytes.resize(fuzzdisk::kMaxDiskBytes);
    return bytes;
}

// The header is a big-endian sum of the payload bytes plus the model number, then the four letters
// of the code. Payload 1, 2, 3 for model 5 gives 6 + 5 = 11, stored as 00 00 00 0B; an empty
// payload gives just 5.
std::vector<uint8_t> ipod_file(const char* code, int model_num, const std::vector<uint8_t>& payload) {
    std::vector<uint8_t> file(8, 0);
    testsupport::put_be32(file, 0, testsupport::byte_sum(payload) + static_cast<uint32_t>(model_num));
    for (int i = 0; i < 4; ++i) file[4 + i] = static_cast<uint8_t>(code[i]);
    file.insert(file.end(), payload.begin(), payload.end());
    return file;
}

std::vector<Seed> seeds() {
    std::vector<Seed> out;
    auto payload = testsupport::image_pattern(3000, 7);
    for (const Disk& disk : disks()) {
        std::vector<uint8_t> bytes = build_disk(disk.spec);
        int sector = static_cast<int>(disk.spec.sector_size);
        // Captures the current disk's bytes, sector size and name, so the calls below give only
        // what differs between seeds.
        auto add = [&](const std::string& target, const std::string& variant, uint8_t options,
                       const std::vector<uint8_t>& file = {}, uint64_t file_size = 0, uint8_t fault = 0) {
            std::string name = disk.name + (variant.empty() ? "" : "-" + variant);
            out.push_back({target, name, fuzzdisk::encode_recipe(sector, options, bytes, file, file_size, fault)});
        };
        auto valid_ipod = ipod_file(disk.code, disk.model_num, payload);
        add("partition_table", "", 0);
        add("firmware_directory", "read-firmware", 16);
        add("add_bootloader", "bin", 2, payload);
        add("add_bootloader", "ipod", 0, valid_ipod);
        add("add_bootloader", "builtin", 4);
        add("delete_bootloader", "", 0);
        // Option 0 makes the target read an .ipod file and option 2 a .bin file, so the payload
        // has its header in the first seed and goes bare in the second.
        add("write_firmware", "ipod", 0, valid_ipod);
        add("write_firmware", "bin", 2, payload);
        // 5000 bytes is no whole number of sectors: 904 are left over after two of 2048, and 392
        // after nine of 512.
        add("write_partition", "5000-bytes", 0, testsupport::image_pattern(5000, 3));
        // One disk without a bootloader and one with it, so the faults meet both states.
        if (disk.name == "compact-mbr-2048" || disk.name == "with-bootloader") {
            // A failing disk in the middle of each action.
            struct Fault {
                const char* name;
                // The low bits number the transfer, bits 5 and 6 choose its kind and bit 7 makes
                // it short: 2 | kWrite | kShort is 2 + 32 + 128 = 162.
                uint8_t byte;
            } faults[] = {{"fault-write-1", 1 | kWrite}, {"fault-write-2-short", 2 | kWrite | kShort},
                          {"fault-read-2", 2 | kRead}, {"fault-seek-3", 3 | kSeek},
                          {"fault-disk-gone-from-write-2", 2 | kWriteAndLater}};
            for (const Fault& f : faults) {
                add("add_bootloader", std::string("bin-") + f.name, 2, payload, 0, f.byte);
                add("delete_bootloader", f.name, 0, {}, 0, f.byte);
                add("write_firmware", std::string("bin-") + f.name, 2, payload, 0, f.byte);
                add("write_partition", f.name, 0, testsupport::image_pattern(5000, 3), 0, f.byte);
            }
        }
        uint64_t partition_bytes = uint64_t{disk.spec.partitions[0].size} * disk.spec.sector_size;
        // Only on a PC table is partitions[0] the firmware partition; the Apple specs have the
        // map's own entry there.
        if (disk.spec.map == PartitionMap::mbr && partition_bytes <= fuzzdisk::kMaxFileBytes) {
            // Only the 3000 payload bytes are given, with the length stated apart, which keeps the
            // seed small. This length equals the partition's and is still accepted by the target;
            // one byte more is refused.
            add("write_partition", "exactly-partition-0", 0, payload, partition_bytes);
            add("write_partition", "one-byte-too-large", 0, payload, partition_bytes + 1);
        }
    }
    // The .ipod file target: files for its built-in Video disk.
    auto ipod_seed = [&](const std::string& name, const std::vector<uint8_t>& file) {
        // Stored as it is and not as a recipe, because this target takes its whole input as the
        // file.
        out.push_back({"ipod_file", name, file});
    };
    ipod_seed("valid-3000", ipod_file("ipvd", 5, payload));
    ipod_seed("valid-empty", ipod_file("ipvd", 5, {}));
    ipod_seed("valid-3-bytes", ipod_file("ipvd", 5, {1, 2, 3}));
    // On the built-in disk "soso" ends at 0xD123 and "crsr" starts at 0xE000, a gap of 3805 bytes,
    // which 20000 bytes cannot fit.
    ipod_seed("valid-moves-images", ipod_file("ipvd", 5, testsupport::image_pattern(20000, 9)));
    // The sum is right for model 3, so it is the model and not the checksum that disagrees with
    // the disk.
    ipod_seed("other-model", ipod_file("ipco", 3, payload));
    auto damaged = ipod_file("ipvd", 5, payload);
    // Flips one bit of payload byte 92, behind the 8-byte header, so the sum is off by one while
    // the header keeps the old value.
    damaged[100] ^= 1;
    ipod_seed("bad-checksum", damaged);
    // One byte less than a full header; the damage at byte 100 is not part of it.
    ipod_seed("short-header", std::vector<uint8_t>(damaged.begin(), damaged.begin() + 7));
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: make-fuzz-corpus <corpus folder>\n");
        return 2;
    }
    try {
        std::map<std::string, int> written;
        // The whole list is built before the first file is written, so a fixture that throws
        // leaves the corpus folder as it was.
        for (const Seed& seed : seeds()) {
            std::filesystem::path folder = std::filesystem::path(argv[1]) / seed.target;
            std::filesystem::create_directories(folder);
            std::ofstream out(folder / ("seed-" + seed.name), std::ios::binary | std::ios::trunc);
            out.write(reinterpret_cast<const char*>(seed.bytes.data()), static_cast<std::streamsize>(seed.bytes.size()));
            // A failed open also leaves the stream in a failed state, so it is caught here too and
            // ends the run with status 1.
            if (!out) throw std::runtime_error("cannot write a seed of " + seed.target);
            ++written[seed.target];
        }
        for (const auto& [target, count] : written) std::printf("%-20s %d seeds\n", target.c_str(), count);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "make-fuzz-corpus: %s\n", e.what());
        return 1;
    }
    return 0;
}
