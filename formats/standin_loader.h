// The stand-in a build without the real ARM boot loader carries in its place:
// text that says what it is, never ARM code, padded with zeros to the length
// of the real one.  A boot loader that begins with its mark is a stand-in.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace formats {

inline constexpr char kStandInLoaderText[] =
    "QUORBEL STAND-IN FOR THE ARM BOOT LOADER - NOT ARM CODE - NEVER RUN THIS ON AN IPOD.\n"
    "The build was given no boot-loader binary; configure with\n"
    "-DQUORBEL_BOOTLOADER_BIN=<file> to carry the real one.\n";
// The first line, which every stand-in begins with.
inline constexpr size_t kStandInMarkLength = 16;  // "QUORBEL STAND-IN"

inline bool is_standin_loader(const uint8_t* bytes, size_t length) {
    return length >= kStandInMarkLength && std::memcmp(bytes, kStandInLoaderText, kStandInMarkLength) == 0;
}

}  // namespace formats
