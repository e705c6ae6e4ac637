// How long the program image of an ELF executable is: the bytes the linker
// wrote, without anything appended behind them later.
//
// The installer carries its root file-system images appended to its own
// file, and nothing in the file marks where they begin; the ELF headers tell
// where the program ends, so "the file is longer than its program image by at
// least the images" can be tested.  No system call here: the caller reads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>

namespace formats::executable {

// Reads count bytes at offset into the buffer; false when they are not all there.
using ReadAt = std::function<bool(uint64_t offset, void* buffer, size_t count)>;

// The end of the furthest header table, segment or section with file bytes.
// Empty when the file is not a little-endian ELF file or its headers point
// past file_length.
std::optional<uint64_t> elf_program_image_length(const ReadAt& read_at, uint64_t file_length);

}  // namespace formats::executable
