// The root file-system images appended behind the installer's program image.
// Nothing in the file marks where they begin: they are found by counting back
// from the end of the file, so before one is used the file is checked to be
// longer than its program image by both images, and the chosen range to begin
// with an ext2 superblock.
#pragma once

#include <cstdint>
#include <string>

#include "installer/engine_internal.h"

namespace installer {

struct ImageRange {
    uint64_t start = 0;  // bytes of the installer's file, [start, end)
    uint64_t end = 0;
    uint64_t length() const { return end - start; }
};

// The range of the image of a kind (0 the root image, 1 the second image) in
// the program file, after checking that both images are there.
Outcome LocateImage(const std::string& program, int kind, ImageRange& range);

// The range holds an ext2 file system with 2048-byte blocks that fits in it.
// An empty range holds nothing to check.
Outcome CheckExt2Image(const std::string& program, const ImageRange& range);

// Both checks for every image the build carries.
Outcome CheckAppendedImages(const std::string& program);

}  // namespace installer
