/*
 * Finds where a PE file's own bytes end by reading header fields through the caller's function and
 * keeping the largest end offset they name. The fields go through one Reader, whose ok flag, once
 * false, stays false and turns later fields into 0, so the flag is tested at a few points instead
 * of after each field. A length is returned if ok still holds at the end and the offset lies
 * within the file. The combined entry point asks the ELF reader first and tries PE when that gives
 * nothing.
 */
#include "formats/pe_image.h"

#include <algorithm>
#include <array>

#include "formats/byte_order.h"

namespace formats::executable {
namespace {

constexpr uint64_t kNewHeaderPointer = 0x3C;  // where the DOS stub keeps the PE header's offset
constexpr size_t kCoffHeaderSize = 20;
constexpr size_t kSectionHeaderSize = 40;
constexpr size_t kSymbolSize = 18;
constexpr uint16_t kPe32 = 0x10B;
constexpr uint16_t kPe32Plus = 0x20B;
constexpr uint32_t kCertificateDirectory = 4;

struct Reader {
    const ReadAt& read_at;
    uint64_t file_length;
    bool ok = true;

    // Little-endian fields; a field past the file's end spoils the reading.
    uint32_t u32(uint64_t offset) {
        // Offsets are 64-bit sums of fields at most 32 bits wide, so offset + 4 cannot wrap here.
        std::array<uint8_t, 4> bytes{};
        if (!ok || offset + 4 > file_length || !read_at(offset, bytes.data(), 4)) ok = false;
        return ok ? formats::load_le32(bytes.data()) : 0;
    }
    uint16_t u16(uint64_t offset) {
        std::array<uint8_t, 2> bytes{};
        if (!ok || offset + 2 > file_length || !read_at(offset, bytes.data(), 2)) ok = false;
        return ok ? formats::load_le16(bytes.data()) : 0;
    }
};

}  // namespace

std::optional<uint64_t> pe_program_image_length(const ReadAt& read_at, uint64_t file_length) {
    Reader in{read_at, file_length};
    if (in.u16(0) != 0x5A4D) return std::nullopt;  // "MZ"
    const uint64_t pe = in.u32(kNewHeaderPointer);
    if (!in.ok || in.u32(pe) != 0x00004550) return std::nullopt;  // "PE\0\0"
    const uint64_t coff = pe + 4;
    const uint16_t sections = in.u16(coff + 2);
    const uint64_t symbols = in.u32(coff + 8);
    const uint64_t symbol_count = in.u32(coff + 12);
    const uint16_t optional_size = in.u16(coff + 16);
    const uint64_t optional = coff + kCoffHeaderSize;
    const uint16_t magic = in.u16(optional);
    if (!in.ok || (magic != kPe32 && magic != kPe32Plus)) return std::nullopt;
    // Where the data directories begin differs between the two kinds.
    const uint64_t directory_count_at = optional + (magic == kPe32Plus ? 108 : 92);
    uint64_t end = in.u32(optional + 60);  // SizeOfHeaders
    const uint64_t section_table = optional + optional_size;
    end = std::max(end, section_table + uint64_t{sections} * kSectionHeaderSize);
    for (uint16_t i = 0; i < sections; ++i) {
        const uint64_t header = section_table + uint64_t{i} * kSectionHeaderSize;
        const uint64_t size = in.u32(header + 16);
        const uint64_t start = in.u32(header + 20);
        // A section without file bytes must not move the end, whatever its start says. One at
        // 0x400 with size 0x200 gives 0x600.
        if (size > 0) end = std::max(end, start + size);
    }
    if (symbols != 0) {
        // The string table follows the symbols; it begins with its own length.
        const uint64_t strings = symbols + symbol_count * kSymbolSize;
        // The stored length counts its own four bytes, so it is added to the table's start as it
        // is.
        end = std::max(end, strings + in.u32(strings));
    }
    // A count above 4 means entry 4 exists. In a PE32 file the count is at optional + 92, so that
    // entry is at 92 + 4 + 32 = 128.
    if (in.u32(directory_count_at) > kCertificateDirectory) {
        // The certificate table's "address" is a file offset, not a memory one.
        const uint64_t entry = directory_count_at + 4 + kCertificateDirectory * 8;
        const uint64_t start = in.u32(entry);
        const uint64_t size = in.u32(entry + 4);
        if (size > 0) end = std::max(end, start + size);
    }
    // A read that failed in the loop or the tables above is caught here, before its zeros can pass
    // for a short image.
    if (!in.ok || end > file_length) return std::nullopt;
    return end;
}

std::optional<uint64_t> executable_image_length(const ReadAt& read_at, uint64_t file_length) {
    if (auto length = elf_program_image_length(read_at, file_length)) return length;
    return pe_program_image_length(read_at, file_length);
}

}  // namespace formats::executable
