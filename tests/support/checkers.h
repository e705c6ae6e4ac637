// Independent checkers run over images, so tests do not prove the disk right
// with the code under test alone.
#pragma once

#include <cstdint>
#include <string>

#include "tests/support/run_program.h"

namespace testsupport {

// `sfdisk --dump image`. sfdisk takes an image file for a disk of 512-byte
// sectors, but a PC table stores sector numbers, so the start= and size=
// values it prints are the stored ones whatever the real sector size.
ProgramResult sfdisk_dump(const std::string& image);

// `fdisk -l -b sector_size image`: the listing with the real sector size.
ProgramResult fdisk_list(const std::string& image, int sector_size = 2048);

// Makes `copy` a file of `length` bytes holding [offset, offset + length) of
// `image`.  Only the parts the image holds data for are read and written, so
// holes stay holes.  Throws std::runtime_error when a file cannot be used.
void copy_range_to_file(const std::string& image, uint64_t offset, uint64_t length, const std::string& copy);

// `fsck.vfat -n` over the FAT file system at byte offset in image (copied out
// to a temporary file beside the image, since fsck.vfat takes no offset).
ProgramResult fsck_vfat_at(const std::string& image, uint64_t offset, uint64_t length);

}  // namespace testsupport
