/*
 * Finds the root file-system images at the tail of the installer's own file and checks that they
 * can be used. LocateImage measures the file and its program part, then counts back from the end
 * to a byte range; CheckExt2Image reads the start of that range and judges its superblock.
 * CheckAppendedImages runs the two in that order for both kinds. Each step opens the file anew, so
 * only the range passes between them.
 */
#include "installer/appended_images.h"

#include <optional>

#include "installer/build_config.h"
#include "installer/device_io.h"
#include "formats/ext2_superblock.h"
#include "formats/pe_image.h"
#include "formats/sector_zero.h"

namespace installer {

using namespace formats::sector_zero;  // the iPod's sector zero and the installed layout
namespace {

Outcome program_image_length(LockedFile& file, const std::string& path, uint64_t file_length, uint64_t& program) {
    // The headers lie inside the file: a read that fails is the disk's fault,
    // not the file's, and is told as such.
    std::optional<SystemError> read_failure;
    // The length reader sees only true or false, so the reason is taken here at once, before a
    // later call can replace the system's last error. The first failure is the one kept.
    auto read_at = [&](uint64_t offset, void* buffer, size_t count) {
        const bool read = file.read_at(offset, buffer, count);
        if (!read && !read_failure) read_failure = SystemReason();
        return read;
    };
    auto length = formats::executable::executable_image_length(read_at, file_length);
    // Asked before the length: a failed read can also leave no length, and would then be told as a
    // file of the wrong kind.
    if (read_failure) return "cannot read the installer's own file " + path + ": " + *read_failure;
    if (!length) return "the installer's own file is not a program this system can read the length of";
    program = *length;
    return {};
}

}  // namespace

Outcome LocateImage(const std::string& program, int kind, ImageRange& range) {
    if (kind != 0 && kind != 1) return "there is no root image of kind " + std::to_string(kind);
    LockedFile file;
    if (!file.open(program, platform::FileMode::read, true))
        return "cannot open the installer's own file " + program + ": " + SystemReason();
    const int64_t size = platform::file_size(file.handle());
    if (size < 0) return "cannot take the length of " + program + ": " + SystemReason();
    const uint64_t length = static_cast<uint64_t>(size);
    uint64_t image = 0;
    if (Outcome why = program_image_length(file, program, length, image); !why.empty()) return why;

    const uint64_t carried = RootImageSize + SecondImageSize;
    if (length - image < carried)
        return "the installer carries no root file-system image: its file is " + WithCommas(length - image) +
               " bytes longer than its program, and the images need " + WithCommas(carried);
    // With images of 300 and 100 bytes in a file of 1000, kind 0 gets [600, 900) and kind 1 gets
    // [900, 1000).
    range = kind == 0 ? ImageRange{length - carried, length - SecondImageSize}
                      : ImageRange{length - SecondImageSize, length};
    return {};
}

Outcome CheckExt2Image(const std::string& program, const ImageRange& range) {
    if (range.length() == 0) return {};
    // A whole sector is read below; in a shorter range that read would run past the image's end.
    if (range.length() < kIpodSectorSize) return "the root file-system image carried by the installer is too short";
    LockedFile file;
    uint8_t start[kIpodSectorSize];
    if (!file.open(program, platform::FileMode::read, true) || !file.read_at(range.start, start, sizeof start))
        return "cannot read the installer's own file " + program + ": " + SystemReason();
    const std::optional<formats::ext2::Superblock> superblock = formats::ext2::read_superblock(start);
    if (!superblock || superblock->block_size != kIpodSectorSize || superblock->bytes() > range.length())
        return "the root file-system image carried by the installer is not an ext2 file system with 2048-byte "
               "blocks that fits in its " + WithCommas(range.length()) + " bytes";
    return {};
}

Outcome CheckAppendedImages(const std::string& program) {
    for (int kind : {0, 1}) {
        ImageRange range;
        if (Outcome why = LocateImage(program, kind, range); !why.empty()) return why;
        if (Outcome why = CheckExt2Image(program, range); !why.empty()) return why;
    }
    return {};
}

}  // namespace installer
