// The rule for the names of entries in the user's folders, one for every
// system (user_folders.h).
#include <string>
#include <string_view>

#include "platform/user_folders.h"

namespace platform {

bool is_plain_entry_name(std::string_view name) {
    return !name.empty() && name != "." && name != ".." &&
           name.find_first_of(std::string_view("/\\:\0", 4)) == std::string_view::npos;
}

std::optional<std::vector<std::string>> relative_folder_steps(const std::string& relative) {
    std::vector<std::string> steps;
    size_t start = 0;
    for (;;) {
        const size_t end = relative.find('/', start);
        std::string step = relative.substr(start, end == std::string::npos ? std::string::npos : end - start);
        if (!is_plain_entry_name(step)) return std::nullopt;
        steps.push_back(std::move(step));
        if (end == std::string::npos) return steps;
        start = end + 1;
    }
}

}  // namespace platform
