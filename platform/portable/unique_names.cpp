/*
 * Finds a free name by trying to make it: the caller's function reports whether a name was taken,
 * and only that answer leads to another random one. One generator, seeded at first use, serves
 * both functions.
 */
#include "platform/portable/unique_names.h"

#include <cerrno>
#include <cstdio>
#include <random>

namespace platform {

namespace {

std::mt19937& random_names() {
    static std::mt19937 generator{std::random_device{}()};
    return generator;
}

}  // namespace

std::optional<std::string> make_with_unique_name(const std::string& folder, char separator,
                                                  const std::string& prefix, const std::string& suffix,
                                                  MakeNamed make) {
    std::uniform_int_distribution<unsigned> digits(1, 0xFFFF);
    for (int attempt = 0; attempt < 100; ++attempt) {
        char hex[8];
        // No leading zeros: 42 gives "2A" and 65535 gives "FFFF", so four digits and the
        // terminator are the longest case.
        std::snprintf(hex, sizeof hex, "%X", digits(random_names()));
        std::string path = folder + separator + prefix + hex + suffix;
        const int error = make(path);
        if (error == 0) return path;
        if (error != EEXIST) {
            errno = error;
            return std::nullopt;
        }
    }
    errno = EEXIST;
    return std::nullopt;
}

std::string random_name_letters(size_t count) {
    static const char kLetters[] = "abcdefghijklmnopqrstuvwxyz0123456789";
    // sizeof counts the terminating zero: 37 - 2 = 35, the index of the last of the 36 characters.
    std::uniform_int_distribution<size_t> pick(0, sizeof kLetters - 2);
    std::string letters;
    for (size_t i = 0; i < count; ++i) letters += kLetters[pick(random_names())];
    return letters;
}

}  // namespace platform
