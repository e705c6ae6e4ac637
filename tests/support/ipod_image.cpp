/*
 * Lays out an iPod disk image from a spec and writes it as a sparse file. The layout is computed
 * first, then sector zero with its partition table or map goes out, then the firmware partition's
 * header, images and directory, and last the file gets its final size. All writes pass through one
 * SparseImage, whose furthest written byte decides or checks that size. Image bytes come from a
 * pattern computed from seed and position alone, so checksums, written data and a test's expected
 * bytes agree without being stored.
 */
#include "tests/support/ipod_image.h"

#include <string.h>

#include <algorithm>
#include <cerrno>
#include <stdexcept>

#include "tests/support/disk_bytes.h"
#include "tests/support/file_calls.h"

namespace testsupport {
namespace {

constexpr size_t mbr_mark_long = 0x40;
constexpr size_t mbr_mark_short = 0x47;
constexpr size_t mbr_table = 0x1BE;
constexpr size_t mbr_entry_size = 16;
constexpr size_t mbr_signature = 0x1FE;
constexpr size_t apm_name = 0x30;
constexpr size_t apm_name_size = 32;
constexpr size_t header_dir_field = 0x104;
constexpr size_t header_format = 0x10A;
// Added to the header's directory field to reach the first entry, both here and in the layout
// handed to tests.
constexpr uint64_t dir_bias = 0x200;
constexpr size_t dir_entry_size = 40;

// Writes at absolute positions of a fresh file and remembers how far it got.
class SparseImage {
public:
    // Truncates an existing file, so ranges that are not written read as zero once the file is
    // sized.
    explicit SparseImage(const std::string& path)
        : path_(path), fd_(open_file_descriptor(path.c_str(), O_RDWR | O_CREAT | O_TRUNC)) {
        if (fd_ < 0) throw std::runtime_error("cannot create " + path + ": " + strerror(errno));
    }
    ~SparseImage() { ::close(fd_); }
    SparseImage(const SparseImage&) = delete;
    SparseImage& operator=(const SparseImage&) = delete;

    void write(uint64_t offset, const uint8_t* data, size_t len) {
        for (size_t done = 0; done < len;) {
            long long n = write_at(fd_, data + done, len - done, offset + done);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) throw std::runtime_error("cannot write " + path_ + ": " + strerror(errno));
            done += static_cast<size_t>(n);
        }
        // A high-water mark, not a total: writing again over earlier bytes leaves it alone.
        end_ = std::max(end_, offset + len);
    }
    void write(uint64_t offset, const std::vector<uint8_t>& bytes) { write(offset, bytes.data(), bytes.size()); }

    // Does not move end(), so the caller must compare the two first; a smaller size would cut off
    // written bytes.
    void resize(uint64_t size) {
        if (resize_file(fd_, size) != 0)
            throw std::runtime_error("cannot size " + path_ + ": " + strerror(errno));
    }
    uint64_t end() const { return end_; }

private:
    std::string path_;
    int fd_;
    uint64_t end_ = 0;
};

// Each step can be undone, so different inputs give different outputs, and 0 gives 0.
uint32_t mix32(uint32_t x) {
    x ^= x >> 16;
    x *= 0x7feb352dU;
    x ^= x >> 15;
    x *= 0x846ca68bU;
    x ^= x >> 16;
    return x;
}

// Bytes [from, from + len) of the pattern for seed.
void pattern_chunk(uint32_t seed, uint64_t from, uint8_t* out, size_t len) {
    for (size_t i = 0; i < len; ++i) {
        uint64_t position = from + i;
        // Depends only on seed and position, so any split into chunks yields the same bytes. Four
        // neighbouring positions share one word and take its bytes lowest first. The + 1 keeps
        // mix32 from being fed 0, which with seed 0 would make the first four bytes zero.
        uint32_t word = mix32(seed * 0x9E3779B9U ^ mix32(static_cast<uint32_t>(position >> 2) + 1));
        out[i] = static_cast<uint8_t>(word >> (8 * (position & 3)));
    }
}

// Does not check bounds or grow the buffer: off + text.size() must lie within it. No closing zero
// is written.
void put_text(std::vector<uint8_t>& bytes, size_t off, const std::string& text) {
    std::copy(text.begin(), text.end(), bytes.begin() + static_cast<std::ptrdiff_t>(off));
}

// CHS form of an LBA for a 255-head, 63-sector geometry, capped at cylinder 1023.
void put_chs(std::vector<uint8_t>& bytes, size_t off, uint32_t lba) {
    // Sectors count from 1, heads and cylinders from 0. LBA 63 is cylinder 0, head 1, sector 1;
    // LBA 48195 is 3 * 16065, so cylinder 3, head 0, sector 1.
    uint32_t cylinder = lba / (255 * 63), head = (lba / 63) % 255, sector = lba % 63 + 1;
    if (cylinder > 1023) cylinder = 1023, head = 254, sector = 63;
    bytes[off] = static_cast<uint8_t>(head);
    // Bits 8 and 9 of the cylinder share this byte with the six-bit sector. The capped address is
    // thus stored as FE FF FF.
    bytes[off + 1] = static_cast<uint8_t>(sector | ((cylinder >> 2) & 0xC0));
    bytes[off + 2] = static_cast<uint8_t>(cylinder);
}

std::vector<uint8_t> mbr_sector(const IpodImageSpec& spec) {
    if (spec.partitions.size() > 4) throw std::runtime_error("a PC partition table holds four entries");
    std::vector<uint8_t> sector(512, 0);
    if (spec.long_mark) put_text(sector, mbr_mark_long, ipod_long_mark);
    // Must follow the long mark, since it overwrites four of its characters: with both set the
    // text begins "This isiPodr Apple".
    if (spec.short_mark) put_text(sector, mbr_mark_short, "iPod");
    for (size_t i = 0; i < spec.partitions.size(); ++i) {
        const PartitionSpec& p = spec.partitions[i];
        size_t entry = mbr_table + i * mbr_entry_size;
        // Without this skip the CHS fields would not be zero, because LBA 0 has sector number 1.
        if (p.start == 0 && p.size == 0 && p.mbr_type == 0) continue;  // an empty slot stays all zero
        put_chs(sector, entry + 1, p.start);
        sector[entry + 4] = p.mbr_type;
        // The last sector is inclusive. A size of 0 falls back to start, as start - 1 would wrap
        // for start 0.
        put_chs(sector, entry + 5, p.size ? p.start + p.size - 1 : p.start);
        put_le32(sector, entry + 8, p.start);
        put_le32(sector, entry + 12, p.size);
    }
    if (spec.boot_signature) sector[mbr_signature] = 0x55, sector[mbr_signature + 1] = 0xAA;
    return sector;
}

void write_apple_map(SparseImage& image, const IpodImageSpec& spec) {
    uint32_t block = spec.apple_block_size;
    // A power of two has a single bit set, so clearing its lowest one leaves 0.
    if (block < 512 || (block & (block - 1)) != 0) throw std::runtime_error("Apple map block size must be a power of two >= 512");
    std::vector<uint8_t> descriptor(512, 0);
    put_text(descriptor, 0, "ER");
    put_be16(descriptor, 2, static_cast<uint16_t>(block));
    image.write(0, descriptor);
    for (size_t i = 0; i < spec.partitions.size(); ++i) {
        const PartitionSpec& p = spec.partitions[i];
        // One byte of the field stays free, so the name always ends in a zero.
        if (p.apple_name.size() >= apm_name_size) throw std::runtime_error("Apple partition name too long");
        std::vector<uint8_t> entry(512, 0);
        put_text(entry, 0, "PM");
        // Every entry repeats the number of entries in the map, so a reader learns it from the
        // first.
        put_be32(entry, 4, static_cast<uint32_t>(spec.partitions.size()));
        put_be32(entry, 8, p.start);
        put_be32(entry, 12, p.size);
        put_text(entry, apm_name, p.apple_name);
        // Block 0 holds the descriptor, so entry i goes to block i + 1: with 2048-byte blocks the
        // first two are at bytes 2048 and 4096. Only 512 bytes of each block are written.
        image.write(static_cast<uint64_t>(i + 1) * block, entry);
    }
}

// Index of the partition that readers take as the firmware partition, or -1.
int firmware_partition_index(const IpodImageSpec& spec) {
    // The PC table goes by position alone; the partition's type and name play no part.
    if (spec.map == PartitionMap::mbr) return spec.partitions.empty() ? -1 : 0;
    for (size_t i = 0; i < spec.partitions.size(); ++i)
        if (spec.partitions[i].apple_name == "Apple_MDFW" || spec.partitions[i].apple_name == "Apple_HFS")
            return static_cast<int>(i);
    return -1;
}

std::vector<uint8_t> firmware_header(const IpodImageSpec& spec) {
    std::vector<uint8_t> header(0x200, 0);
    put_text(header, 0, "{{~~");
    put_text(header, 0x100, "]ih[");
    put_le32(header, header_dir_field, spec.dir_field);
    put_le16(header, header_format, spec.format_version);
    return header;
}

// The sum wraps at 2^32 just as byte_sum does, so adding up chunk sums gives the sum of the whole
// without holding the image in memory.
uint32_t pattern_sum(uint32_t seed, uint64_t len) {
    std::vector<uint8_t> chunk(1 << 20);
    uint32_t sum = 0;
    for (uint64_t done = 0; done < len;) {
        size_t n = static_cast<size_t>(std::min<uint64_t>(chunk.size(), len - done));
        pattern_chunk(seed, done, chunk.data(), n);
        sum += byte_sum(chunk.data(), n);
        done += n;
    }
    return sum;
}

void write_pattern(SparseImage& image, uint64_t at, uint32_t seed, uint64_t len) {
    std::vector<uint8_t> chunk(1 << 20);
    for (uint64_t done = 0; done < len;) {
        size_t n = static_cast<size_t>(std::min<uint64_t>(chunk.size(), len - done));
        // The pattern counts from the image's own start, not from its place on the disk, so moving
        // an image does not change its bytes.
        pattern_chunk(seed, done, chunk.data(), n);
        image.write(at + done, chunk.data(), n);
        done += n;
    }
}

std::vector<uint8_t> directory_entry(const FirmwareImageSpec& fw, uint32_t chksum) {
    if (fw.tag.size() != 4) throw std::runtime_error("an image tag has four characters");
    std::vector<uint8_t> entry(dir_entry_size, 0);
    put_text(entry, 0, "!ATA");
    put_text(entry, 4, fw.tag);
    // The order here is the on-disk order: id lands at byte 8 and loadAddr at 36, which fills the
    // 40 bytes.
    uint32_t fields[] = {fw.id, fw.devOffset, fw.len, fw.addr, fw.entryOffset, chksum, fw.vers, fw.loadAddr};
    for (size_t i = 0; i < 8; ++i) put_le32(entry, 8 + 4 * i, fields[i]);
    return entry;
}

void write_firmware_partition(SparseImage& image, const IpodImageSpec& spec, const IpodImageLayout& layout) {
    if (spec.firmware_header) image.write(layout.fw_start, firmware_header(spec));
    std::vector<uint8_t> directory;
    for (size_t i = 0; i < spec.images.size(); ++i) {
        const FirmwareImageSpec& fw = spec.images[i];
        // The directory index is the seed for both the checksum and the bytes, so the two must
        // keep using the same one.
        uint32_t seed = static_cast<uint32_t>(i);
        // Does not depend on fill_bytes, so an entry can carry the checksum of bytes that are not
        // on the disk.
        uint32_t chksum = fw.compute_chksum ? pattern_sum(seed, fw.len) : fw.chksum;
        std::vector<uint8_t> entry = directory_entry(fw, chksum);
        directory.insert(directory.end(), entry.begin(), entry.end());
        if (fw.fill_bytes) write_pattern(image, layout.fw_offset + fw.devOffset, seed, fw.len);
    }
    // Written after the images so that a test placing an image over the
    // directory still finds the directory it asked for.
    if (!directory.empty()) image.write(layout.dir_position, directory);
}

uint64_t partitions_end(const IpodImageSpec& spec) {
    uint64_t end = 0;
    for (const PartitionSpec& p : spec.partitions)
        end = std::max(end, (static_cast<uint64_t>(p.start) + p.size) * spec.sector_size);
    return end;
}

}  // namespace

// The same bytes write_pattern puts on the disk for this seed, for tests to compare with.
std::vector<uint8_t> image_pattern(size_t len, uint32_t seed) {
    std::vector<uint8_t> bytes(len);
    pattern_chunk(seed, 0, bytes.data(), len);
    return bytes;
}

IpodImageLayout ipod_image_layout(const IpodImageSpec& spec) {
    IpodImageLayout layout{};
    int fw = firmware_partition_index(spec);
    layout.fw_start = fw < 0 ? 0 : static_cast<uint64_t>(spec.partitions[fw].start) * spec.sector_size;
    bool offsets_from_partition = spec.format_version == 2 && spec.images.size() >= 2;
    // With start 63 and 2048-byte sectors fw_start is 129024 and, in format 3, fw_offset is
    // 131072. The default dir_field then puts the directory at 129024 + 0x4000 + 0x200 = 145920.
    layout.fw_offset = layout.fw_start + (offsets_from_partition ? 0 : spec.sector_size);
    layout.dir_position = layout.fw_start + spec.dir_field + dir_bias;
    return layout;
}

IpodImageLayout build_ipod_image(const std::string& path, const IpodImageSpec& spec) {
    // Checked before SparseImage opens the path, so a bad sector size leaves an existing file
    // untouched.
    if (spec.sector_size < 512 || (spec.sector_size & (spec.sector_size - 1)) != 0)
        throw std::runtime_error("sector size must be a power of two >= 512");
    IpodImageLayout layout = ipod_image_layout(spec);
    SparseImage image(path);
    if (spec.map == PartitionMap::mbr)
        image.write(0, mbr_sector(spec));
    else
        write_apple_map(image, spec);
    if (firmware_partition_index(spec) >= 0) write_firmware_partition(image, spec, layout);

    uint64_t size = spec.total_bytes ? spec.total_bytes : std::max(partitions_end(spec), image.end());
    // Sizing the file would otherwise silently cut off what was written.
    if (image.end() > size) throw std::runtime_error("the image spec writes past total_bytes");
    image.resize(size);
    return layout;
}

IpodImageSpec video_ipod_spec(uint64_t total_bytes) {
    IpodImageSpec spec;
    spec.total_bytes = total_bytes;
    uint64_t sectors = total_bytes / spec.sector_size;
    // A disk that ends before the data partition gets size 0 instead of a wrapped difference. The
    // default 256 MiB is 131072 sectors, which leaves 82877 for data.
    uint32_t data_size = sectors > simulated_data_start_sector ? static_cast<uint32_t>(sectors - simulated_data_start_sector) : 0;
    spec.partitions = {{simulated_fw_start_sector, simulated_fw_sectors, 0x00, "Apple_MDFW"},
                       {simulated_data_start_sector, data_size, 0x0B, "Apple_HFS"}};

    struct Image {
        const char* tag;
        uint32_t id, len, addr, vers, loadAddr;
    } images[] = {
        {"soso", 0, 0x200123, 0x10000000, 0xB012, 0x10000000},  // main firmware, Video model
        {"crsr", 1, 0x40055, 0x10000000, 0xB012, 0},
        {"dpua", 2, 0x10011, 0x10000000, 0xB012, 0},
        {"ebih", 3, 0x8000, 0x10000000, 0xB012, 0},
    };
    // devOffset counts from one sector into the partition, so this is byte 0x4800 of it, while the
    // directory begins at 0x4200.
    uint32_t next = 0x4000;  // right behind the directory's sector
    for (const Image& image : images) {
        FirmwareImageSpec fw;
        fw.tag = image.tag;
        fw.id = image.id;
        fw.devOffset = next;
        fw.len = image.len;
        fw.addr = image.addr;
        fw.vers = image.vers;
        fw.loadAddr = image.loadAddr;
        spec.images.push_back(fw);
        // The first image ends at 0x4000 + 0x200123 = 0x204123, so the second starts at 0x204800.
        next = static_cast<uint32_t>(align_up(uint64_t{next} + image.len, spec.sector_size));
    }
    return spec;
}

}  // namespace testsupport
