/*
 * Stands an in-memory drive and file in for a real iPod, runs the tool's own calls on them, and
 * judges the tool by the drive's log rather than by what it reports. A Session registers the disk,
 * identifies it, reopens it and then marks the start of an action; the closing check walks the log
 * and disarms the fault. The expected partition bounds come from the raw disk bytes, so a misread
 * table in the tool shows up as a mismatch. The drive path, the fault plan and the input file are
 * shared by the whole process, so two Sessions must not overlap.
 */
#include "tests/fuzz/fuzz_session.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/test_hooks/fault_plan.h"
#include "platform/test_hooks/memory_drive.h"

namespace fuzzdisk {
namespace {

constexpr const char* kDiskPath = "/quorbel-fuzz/disk";

// Starts from the highest byte, so 2C 01 00 00 gives 0x12C, or 300. Bytes past the end count as
// zero, which lets a cut-off table still be read.
uint32_t load_le32(const std::vector<uint8_t>& bytes, uint64_t at) {
    uint32_t value = 0;
    for (int i = 3; i >= 0; --i) value = value << 8 | (at + i < bytes.size() ? bytes[at + i] : 0);
    return value;
}

uint32_t load_be32(const std::vector<uint8_t>& bytes, uint64_t at) {
    uint32_t value = 0;
    for (int i = 0; i < 4; ++i) value = value << 8 | (at + i < bytes.size() ? bytes[at + i] : 0);
    return value;
}

// The position is tested first so that the subtraction cannot wrap. Unlike the number loads, text
// that runs past the end is no match.
bool text_at(const std::vector<uint8_t>& bytes, uint64_t at, const char* text, size_t length) {
    if (at > bytes.size() || bytes.size() - at < length) return false;
    return std::memcmp(bytes.data() + at, text, length) == 0;
}

// The input file lives in one memfd for the whole process; open() on its
// /proc name gives a fresh description that starts at byte 0.
int input_file_descriptor() {
    // Made on the first call and kept open for later Sessions, so the /proc name built from its
    // number stays valid.
    static int fd = ::memfd_create("quorbel-fuzz-input", MFD_CLOEXEC);
    if (fd < 0) rule_broken("cannot make the in-memory input file");
    return fd;
}

void fill_input_file(const Recipe& recipe) {
    int fd = input_file_descriptor();
    // Emptying the file first drops the previous input, so growing it to file_size adds zeros and
    // not old bytes. A 3-byte file with file_size 10 reads as those 3 bytes and 7 zeros; a smaller
    // file_size cuts the file.
    bool ok = ::ftruncate(fd, 0) == 0 &&
              (recipe.file.empty() ||
               ::pwrite(fd, recipe.file.data(), recipe.file.size(), 0) == static_cast<ssize_t>(recipe.file.size())) &&
              ::ftruncate(fd, static_cast<off_t>(recipe.file_size)) == 0;
    if (!ok) rule_broken("cannot fill the in-memory input file");
}

const char* kind_name(platform::MemoryEventKind kind) {
    switch (kind) {
        case platform::MemoryEventKind::open: return "open";
        case platform::MemoryEventKind::lock: return "lock";
        case platform::MemoryEventKind::seek: return "seek";
        case platform::MemoryEventKind::read: return "read";
        case platform::MemoryEventKind::write: return "write";
        case platform::MemoryEventKind::flush: return "flush";
    }
    return "?";
}

void print_log() {
    for (const auto& e : platform::memory_drive_log(kDiskPath))
        std::fprintf(stderr, "  %s at %lld, %lld bytes asked, result %lld%s\n", kind_name(e.kind),
                     static_cast<long long>(e.offset), static_cast<long long>(e.requested),
                     static_cast<long long>(e.result), e.injected ? " (fault plan)" : "");
}

// Failed opens, locks and flushes do not count as failed transfers. An action that writes, meets
// only a failed flush and returns -1 is therefore reported as refusing after writing.
bool is_transfer(platform::MemoryEventKind kind) {
    return kind == platform::MemoryEventKind::seek || kind == platform::MemoryEventKind::read ||
           kind == platform::MemoryEventKind::write;
}

}  // namespace

// Standard output is flushed first so the tool's own text comes before the report. The log printed
// reaches back to the last time it was cleared.
void rule_broken(const char* format, ...) {
    std::fflush(stdout);
    std::fprintf(stderr, "\n*** data-safety rule broken: ");
    va_list args;
    va_start(args, format);
    std::vfprintf(stderr, format, args);
    va_end(args);
    std::fprintf(stderr, "\n*** transfers of the action:\n");
    print_log();
    std::abort();
}

// Tests the PC signature before the Apple one, so a disk with both is read as a PC disk. With
// neither, or with no matching Apple entry, the result is the empty range at 0, and a write of one
// byte or more then lies outside it.
Region partition0_on_disk(const std::vector<uint8_t>& disk, int sector_size) {
    uint64_t start = 0, size = 0;
    auto byte = [&](uint64_t at) { return at < disk.size() ? disk[at] : 0; };
    if (byte(0x1FE) == 0x55 && byte(0x1FF) == 0xAA) {
        start = load_le32(disk, 0x1BE + 8);
        size = load_le32(disk, 0x1BE + 12);
    } else if (byte(0) == 'E' && byte(1) == 'R') {
        // Byte 2 is the high byte of the big-endian block size, and half of it counts 512-byte
        // units: 0x0800 gives 8 >> 1 = 4, so entry 1 is at byte 2048. With 0 units the entry falls
        // on byte 0, which holds "ER", and the loop stops.
        uint64_t units = byte(2) >> 1;
        // Lets entry 1 be read; from then on each entry gives the number of entries. An absurd
        // count does no harm, as the walk ends at the first place without "PM", including the end
        // of the disk.
        uint64_t last = 1;
        for (uint64_t i = 1; i <= last; ++i) {
            uint64_t entry = i * units * 512;
            if (!text_at(disk, entry, "PM", 2)) break;
            last = load_be32(disk, entry + 4);
            // The name is compared with its terminator, within 32 bytes.
            if (text_at(disk, entry + 0x30, "Apple_MDFW", 11) || text_at(disk, entry + 0x30, "Apple_HFS", 10)) {
                start = load_be32(disk, entry + 8);
                size = load_be32(disk, entry + 12);
                break;
            }
        }
    }
    auto unit = static_cast<uint64_t>(sector_size);
    // Start and size are 32-bit values held in 64 bits, so neither the sum nor the product wraps.
    // Start 63 and size 300 with 2048-byte sectors give [129024, 743424).
    return Region{start * unit, (start + size) * unit};
}

// Keeps a reference to the recipe and hands the drive the address of its disk, so the recipe must
// outlive the Session.
Session::Session(Recipe& recipe, bool verbose_on) : recipe_(recipe) {
    if (ipod_alloc_buffer(&ipod_.disk) < 0) rule_broken("no transfer buffer");
    ipod_.verbose = verbose_on ? 1 : 0;
    platform::register_memory_drive(kDiskPath, &recipe_.disk, recipe_.sector_size);
    fill_input_file(recipe_);
    file_path_ = "/proc/self/fd/" + std::to_string(input_file_descriptor());
    disk_set_drive_name(&ipod_.disk, kDiskPath);
}

// The fault plan goes first so that it cannot strike the close, and the drive is unregistered only
// after the device on it is closed.
Session::~Session() {
    platform::clear_fault_plan();
    ipod_close(&ipod_.disk);
    platform::unregister_memory_drive(kDiskPath);
}

bool Session::identify(bool silent) {
    platform::clear_memory_drive_log(kDiskPath);
    platform::clear_fault_plan();
    // The lambda gives the early returns one common exit, so a disk that is turned down is still
    // checked for writes.
    bool ready = [&] {
        if (ipod_open(&ipod_.disk, silent) < 0) return false;
        if (read_partinfo(&ipod_, silent) < 0) return false;
        Region p0 = partition0_on_disk(recipe_.disk, recipe_.sector_size);
        uint64_t recorded_end = ipod_.fw_start + uint64_t{ipod_.partitions[0].size} * ipod_.disk.sector_size;
        if (ipod_.fw_start != p0.start || recorded_end != p0.end)
            rule_broken("partition 0 as read [%llu, %llu) is not the disk's [%llu, %llu)",
                        static_cast<unsigned long long>(ipod_.fw_start), static_cast<unsigned long long>(recorded_end),
                        static_cast<unsigned long long>(p0.start), static_cast<unsigned long long>(p0.end));
        if (!silent) display_partinfo(&ipod_);
        // A partition starting at sector 0 would cover the partition table itself, so such a disk
        // is turned away before its directory is read.
        if (ipod_.partitions[0].start == 0) return false;
        read_directory(&ipod_);
        // This range must hold before directory[0] is used below.
        if (ipod_.nimages <= 0 || ipod_.nimages > MAX_IMAGES) return false;
        // The model comes from the version's upper part: 0xB012 >> 8 is 0xB0.
        return getmodel(&ipod_, ipod_.directory[0].vers >> 8) == 0;
    }();
    check_no_writes("identifying the device");
    return ready;
}

// Called before start_action, the reopening neither meets the recipe's fault nor counts in the
// action's log.
bool Session::reopen_for_writing() { return ipod_reopen_rw(&ipod_.disk) == 0; }

void Session::start_action() {
    platform::clear_memory_drive_log(kDiskPath);
    // The recipe's fault strikes inside the action, counted from its start.
    if (!platform::set_fault_plan(fault_plan_text(recipe_.fault))) rule_broken("a fault the plan cannot read");
}

void Session::check_action(const char* action, int result) {
    if (result != 0 && result != -1) rule_broken("%s returned %d, neither 0 nor -1", action, result);
    Region p0 = partition0_on_disk(recipe_.disk, recipe_.sector_size);
    bool failed = false;
    int writes = 0;
    for (const auto& e : platform::memory_drive_log(kDiskPath)) {
        if (e.kind == platform::MemoryEventKind::write) {
            ++writes;
            // Tested before this entry can set the flag, so the write that fails is itself allowed
            // and only a later one breaks the rule.
            if (failed) rule_broken("%s wrote after a transfer had failed", action);
            auto at = static_cast<uint64_t>(e.offset), length = static_cast<uint64_t>(e.requested);
            // Comparing with the room left avoids a sum that could wrap, and a negative offset
            // becomes a huge one and fails. On the small Video disk 2048 bytes at 741376 end
            // exactly at 743424 and pass; 4096 bytes there do not.
            bool inside = at >= p0.start && at <= p0.end && length <= p0.end - at;
            if (!inside)
                rule_broken("%s wrote %llu bytes at disk byte %llu, outside partition 0 [%llu, %llu)", action,
                            static_cast<unsigned long long>(length), static_cast<unsigned long long>(at),
                            static_cast<unsigned long long>(p0.start), static_cast<unsigned long long>(p0.end));
        }
        if (is_transfer(e.kind) && e.failed_or_short()) failed = true;
    }
    if (result == -1 && !failed && writes > 0)
        rule_broken("%s refused after writing %d times, with no transfer failed", action, writes);
    if (result == 0 && failed) rule_broken("%s reported success although a transfer failed", action);
    platform::clear_fault_plan();
}

void Session::check_no_writes(const char* what) {
    for (const auto& e : platform::memory_drive_log(kDiskPath))
        if (e.kind == platform::MemoryEventKind::write) rule_broken("%s wrote to the disk", what);
    platform::clear_fault_plan();
}

std::vector<uint8_t> small_video_disk() {
    constexpr uint64_t kSector = kSmallVideoSectorSize;
    constexpr uint32_t kFwStartSector = 63, kFwSectors = 300, kDataSectors = 100;
    std::vector<uint8_t> disk((kFwStartSector + kFwSectors + kDataSectors) * kSector, 0);
    auto put_le32 = [&](uint64_t at, uint32_t value) {
        for (int i = 0; i < 4; ++i) disk[at + i] = static_cast<uint8_t>(value >> (8 * i));
    };
    auto put_text = [&](uint64_t at, const char* text) { std::memcpy(disk.data() + at, text, std::strlen(text)); };

    put_text(0x47, "iPod");
    disk[0x1BE + 4] = 0x00;
    put_le32(0x1BE + 8, kFwStartSector);
    put_le32(0x1BE + 12, kFwSectors);
    disk[0x1CE + 4] = 0x0B;
    put_le32(0x1CE + 8, kFwStartSector + kFwSectors);
    put_le32(0x1CE + 12, kDataSectors);
    disk[0x1FE] = 0x55;
    disk[0x1FF] = 0xAA;

    // Image offsets count from one sector after the partition's start, so "soso" at 0x4000 begins
    // at partition byte 0x4800, clear of the directory's three entries at 0x4200 to 0x4277.
    const uint64_t fw_start = kFwStartSector * kSector, fw_offset = fw_start + kSector;
    put_text(fw_start, "{{~~  stop sign");
    put_text(fw_start + 0x100, "]ih[");
    put_le32(fw_start + 0x104, 0x4000);  // the directory at partition byte 0x4200
    disk[fw_start + 0x10A] = 3;          // format version
    struct Image {
        const char* tag;
        uint32_t devOffset, len;
    } images[] = {{"soso", 0x4000, 0x9123}, {"crsr", 0xE000, 0x3000}, {"dpua", 0x11000, 0x1000}};
    uint64_t entry = fw_start + 0x4200;
    for (const Image& image : images) {
        uint32_t sum = 0;
        for (uint32_t i = 0; i < image.len; ++i) {
            uint8_t b = static_cast<uint8_t>((i * 131 + image.devOffset) >> 3);
            disk[fw_offset + image.devOffset + i] = b;
            // Summed while the bytes are laid down, so the checksum put in the entry fits the
            // image.
            sum += b;
        }
        put_text(entry, "!ATA");
        put_text(entry + 4, image.tag);
        put_le32(entry + 0x0C, image.devOffset);
        put_le32(entry + 0x10, image.len);
        put_le32(entry + 0x14, 0x10000000);
        put_le32(entry + 0x1C, sum);
        put_le32(entry + 0x20, 0xB012);  // the Video model
        entry += 40;
    }
    // Data-partition bytes, which no action may change.
    for (uint64_t at = (kFwStartSector + kFwSectors) * kSector; at < disk.size(); ++at) disk[at] = 0xDA;
    return disk;
}

}  // namespace fuzzdisk
