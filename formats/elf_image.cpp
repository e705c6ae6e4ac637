/*
 * Finds where the linker's part of an ELF file ends, from its headers alone. The file header picks
 * a 32-bit or 64-bit table of field positions, and every read of the file goes through the
 * caller's callback. The header, both tables, then each segment and section are fed to one running
 * extent, which keeps the furthest end and turns invalid as soon as a piece leaves the file. The
 * tables must pass that test before they are read.
 */
#include "formats/elf_image.h"

#include <algorithm>
#include <cstring>
#include <vector>

namespace formats::executable {
namespace {

constexpr uint32_t kSectionWithoutFileBytes = 8;  // SHT_NOBITS (.bss)

uint64_t little_endian(const uint8_t* bytes, size_t width) {
    uint64_t value = 0;
    for (size_t i = width; i-- > 0;) value = (value << 8) | bytes[i];
    return value;
}

// Where the fields sit in the two ELF classes.
struct ElfLayout {
    size_t word;  // 4 or 8 bytes for offsets and sizes
    size_t phoff, shoff, ehsize, phentsize, phnum, shentsize, shnum;
    size_t p_offset, p_filesz, p_entry_size;
    size_t sh_type, sh_offset, sh_size, sh_entry_size;
};
// The values follow the member order of ElfLayout. The last number of the program and section
// groups is the smallest entry that holds the fields read, such as 32 and 40 bytes for the 32-bit
// class.
constexpr ElfLayout kElf32{4, 28, 32, 40, 42, 44, 46, 48, 4, 16, 32, 4, 16, 20, 40};
constexpr ElfLayout kElf64{8, 32, 40, 52, 54, 56, 58, 60, 8, 32, 56, 4, 24, 32, 64};

// Tracks the furthest end seen; any piece that runs past the file spoils it.
struct Extent {
    uint64_t file_length;
    uint64_t end = 0;
    bool valid = true;
    void add(uint64_t offset, uint64_t length) {
        // Comparing with the room left avoids offset + length, which could wrap in 64 bits. In a
        // file of 100 bytes, offset 90 with length 20 fails because 20 > 10.
        if (offset > file_length || length > file_length - offset) {
            valid = false;
            return;
        }
        end = std::max(end, offset + length);
    }
};

bool read_table(const ReadAt& read_at, uint64_t offset, size_t entry_size, size_t count,
                std::vector<uint8_t>& table) {
    table.assign(entry_size * count, 0);
    return count == 0 || read_at(offset, table.data(), table.size());
}

}  // namespace

std::optional<uint64_t> elf_program_image_length(const ReadAt& read_at, uint64_t file_length) {
    uint8_t header[64] = {};
    if (file_length < 52 || !read_at(0, header, std::min<uint64_t>(sizeof header, file_length))) return std::nullopt;
    // The literal is split because E is a hex digit and would otherwise be read as part of the
    // \x7f escape.
    if (std::memcmp(header, "\x7f" "ELF", 4) != 0 || header[5] != 1) return std::nullopt;
    if (header[4] != 1 && header[4] != 2) return std::nullopt;
    const ElfLayout& f = header[4] == 1 ? kElf32 : kElf64;

    const uint64_t phoff = little_endian(header + f.phoff, f.word);
    const uint64_t shoff = little_endian(header + f.shoff, f.word);
    const size_t phentsize = little_endian(header + f.phentsize, 2);
    const size_t phnum = little_endian(header + f.phnum, 2);
    const size_t shentsize = little_endian(header + f.shentsize, 2);
    const size_t shnum = little_endian(header + f.shnum, 2);
    // Entries may be larger than the layout needs, since the loops step by the file's own entry
    // size. Smaller ones would let the field reads run past the table.
    if ((phnum && phentsize < f.p_entry_size) || (shnum && shentsize < f.sh_entry_size)) return std::nullopt;

    Extent extent{file_length};
    extent.add(0, little_endian(header + f.ehsize, 2));
    if (phnum) extent.add(phoff, uint64_t{phentsize} * phnum);
    if (shnum) extent.add(shoff, uint64_t{shentsize} * shnum);
    // Stopping here keeps the table allocations below within the file's length, whatever counts
    // the header claims.
    if (!extent.valid) return std::nullopt;

    std::vector<uint8_t> table;
    if (!read_table(read_at, phoff, phentsize, phnum, table)) return std::nullopt;
    for (size_t i = 0; i < phnum; ++i) {
        const uint8_t* entry = table.data() + i * phentsize;
        extent.add(little_endian(entry + f.p_offset, f.word), little_endian(entry + f.p_filesz, f.word));
    }
    if (!read_table(read_at, shoff, shentsize, shnum, table)) return std::nullopt;
    for (size_t i = 0; i < shnum; ++i) {
        const uint8_t* entry = table.data() + i * shentsize;
        // Such a section has a size but no bytes in the file, so counting it could push the end
        // too far or past the file.
        if (little_endian(entry + f.sh_type, 4) == kSectionWithoutFileBytes) continue;
        extent.add(little_endian(entry + f.sh_offset, f.word), little_endian(entry + f.sh_size, f.word));
    }
    if (!extent.valid) return std::nullopt;
    return extent.end;
}

}  // namespace formats::executable
