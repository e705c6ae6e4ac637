// How long the program image of a Windows executable (PE) is: the bytes the
// linker wrote, without anything appended behind them later.  The Windows
// installer carries its root images behind its PE image as the Linux one does
// behind its ELF image (elf_image.h).  No system call here: the caller reads.
#pragma once

#include <cstdint>
#include <optional>

#include "formats/elf_image.h"

namespace formats::executable {

// The end of the furthest of the headers, the sections' file bytes, the COFF
// symbol and string tables and the certificate table.  Empty when the file is
// not a PE file or its headers point past file_length.
std::optional<uint64_t> pe_program_image_length(const ReadAt& read_at, uint64_t file_length);

// The program image length of an ELF or a PE file, whichever the file is.
std::optional<uint64_t> executable_image_length(const ReadAt& read_at, uint64_t file_length);

}  // namespace formats::executable
