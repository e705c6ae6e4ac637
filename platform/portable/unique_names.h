// Inside the platform layer: new files and folders under names nobody holds
// yet, the same on every system.  Each system says how one is made.
#pragma once

#include <optional>
#include <string>

namespace platform {

// What a system's call made of one name: 0 when it made it, EEXIST when the
// name was taken, any other errno when it could not make it.
using MakeNamed = int (*)(const std::string& path);

// Makes "<folder><separator><prefix><hex digits><suffix>" with `make`, trying
// new digits (1 to FFFF) while the name is taken, 100 names at most; its path,
// or empty with errno set (EEXIST when every name tried was taken).
std::optional<std::string> make_with_unique_name(const std::string& folder, char separator,
                                                  const std::string& prefix, const std::string& suffix,
                                                  MakeNamed make);

// `count` random letters and digits, for a name nobody else guesses.
std::string random_name_letters(size_t count);

}  // namespace platform
