/*
 * Turns the text that names a disk into a DriveLocation. The numbered table comes from
 * QUORBEL_DRIVES if that is set, otherwise from the machine's own disks, and it is built anew at
 * each call, so a number holds only while its source stays the same. Program arguments are tried
 * as a table number, then as an existing file, then as a drive name. A bad sector size or an
 * overlong path does not stop the parsing: it is recorded in the location's refusal for later use.
 */
#include "platform/drive_table.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <string_view>

#include "platform/files.h"

namespace platform {
namespace {

bool starts_with_ignoring_case(std::string_view text, std::string_view prefix) {
    if (text.size() < prefix.size()) return false;
    for (size_t i = 0; i < prefix.size(); ++i) {
        if (std::tolower(static_cast<unsigned char>(text[i])) !=
            std::tolower(static_cast<unsigned char>(prefix[i])))
            return false;
    }
    return true;
}

// Empty text is not a number, so an entry ending in a bare "@" keeps that sign as part of its
// path.
bool is_decimal(std::string_view text) {
    return !text.empty() &&
           std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// An empty entry keeps its place as nullopt, so later drives do not shift: with the second of
// three left empty, the third is still drive 2. An empty value gives one empty slot.
std::vector<std::optional<DriveLocation>> drives_from_variable(const std::string& value) {
    std::vector<std::optional<DriveLocation>> table;
    size_t begin = 0;
    while (true) {
        size_t end = value.find(kDriveListSeparator, begin);
        std::string entry = value.substr(begin, end == std::string::npos ? std::string::npos : end - begin);
        if (entry.empty())
            table.emplace_back(std::nullopt);
        else
            table.emplace_back(parse_drive_entry(entry));
        if (end == std::string::npos) break;
        begin = end + 1;
    }
    return table;
}

}  // namespace

// A power of two shares no bit with the number below it: 1024 & 1023 is 0, while 1536 & 1535 is
// 1024 and is refused.
bool is_valid_sector_size(long size) { return size >= 512 && size <= 4096 && (size & (size - 1)) == 0; }

DriveLocation parse_drive_entry(const std::string& entry) {
    DriveLocation location{entry, 0, {}, 0};
    size_t at = entry.rfind('@');
    std::string_view digits = std::string_view(entry).substr(at == std::string::npos ? entry.size() : at + 1);
    if (at != std::string::npos && is_decimal(digits)) {
        location.path = entry.substr(0, at);
        // Only the digits' count is looked at first: "@99999999999" must not wrap to a size that passes.
        long size = digits.size() <= 4 ? std::atol(std::string(digits).c_str()) : 0;
        if (is_valid_sector_size(size))
            location.file_sector_size = static_cast<int>(size);
        else
            location.refusal = EINVAL;
    }
    if (location.path.size() > kMaxDrivePathLength) location.refusal = ENAMETOOLONG;
    return location;
}

std::vector<std::optional<DriveLocation>> drive_table() {
    const char* value = std::getenv("QUORBEL_DRIVES");
    // A variable that is set replaces the machine's disks altogether; the two are not merged.
    auto table = value ? drives_from_variable(value) : machine_drives();
    // The name follows the slot's index, with empty slots counted but left unnamed.
    for (size_t index = 0; index < table.size(); ++index)
        if (table[index]) table[index]->name = std::string(kDriveNamePrefix) + std::to_string(index);
    return table;
}

// Text with the drive prefix, a descriptor prefix or a path separator is kept as given. Anything
// else, such as "2", gets the drive prefix in front.
std::string drive_name_from_argument(const std::string& text) {
    const bool named_as_given = starts_with_ignoring_case(text, kDriveNamePrefix) ||
                                text.rfind(kDescriptorPrefix, 0) == 0 ||
                                text.find_first_of(kPathSeparators) != std::string::npos;
    return named_as_given ? text : std::string(kDriveNamePrefix) + text;
}

namespace {

#ifdef _WIN32
constexpr bool kWindowsNames = true;
#else
constexpr bool kWindowsNames = false;
#endif

// A file that exists under the text, its "@N" aside.
std::optional<DriveLocation> existing_file(const std::string& text) {
    DriveLocation location = parse_drive_entry(text);
    if (location.path.empty() || file_length(location.path) < 0) return std::nullopt;
    return location;
}

// Entry N of the drive table for N's digits, or nothing.
std::optional<DriveLocation> table_entry(std::string_view digits) {
    // Nine digits fit an unsigned long on every platform, so the conversion cannot overflow.
    if (digits.size() > 9) return std::nullopt;
    size_t index = std::strtoul(std::string(digits).c_str(), nullptr, 10);
    auto table = drive_table();
    if (index >= table.size()) return std::nullopt;
    return table[index];
}

// Makes a location even where none was found, with ENOENT as its refusal, so drive_from_argument()
// can return a plain value that still carries the name to show.
DriveLocation named(std::optional<DriveLocation> location, std::string name) {
    if (!location) {
        location.emplace();
        location->refusal = ENOENT;
    }
    location->name = std::move(name);
    return *location;
}

}  // namespace

std::string drive_table_name(const std::optional<DriveLocation>& entry, size_t index) {
    if (kWindowsNames) return std::string(kDriveNamePrefix) + std::to_string(index);
    return entry ? entry->path : "drive " + std::to_string(index);
}

DriveLocation drive_from_argument(const std::string& text) {
    // Digits come first, so "3" means table entry 3 even if a file of that name exists. Such a
    // file is reached as "./3".
    if (is_decimal(text)) {
        std::optional<DriveLocation> entry = table_entry(text);
        if (kWindowsNames) return named(entry, std::string(kDriveNamePrefix) + text);
        return named(entry, entry ? entry->path : "drive " + text);
    }
    if (std::optional<DriveLocation> file = existing_file(text)) return named(file, text);
    return named(resolve_drive(text), kWindowsNames ? drive_name_from_argument(text) : text);
}

std::optional<DriveLocation> resolve_drive(const std::string& name) {
    std::string_view rest = name;
    if (starts_with_ignoring_case(rest, kDriveNamePrefix)) rest.remove_prefix(kDriveNamePrefix.size());
    std::optional<DriveLocation> location;
    const bool descriptor_form = rest.rfind(kDescriptorPrefix, 0) == 0;
    // If no descriptor was handed down under this name, the text goes on to the tests below.
    if (descriptor_form && (location = handed_down_drive(rest.substr(std::string_view(kDescriptorPrefix).size())))) {
        // a descriptor handed down
    } else if (is_decimal(rest)) {
        location = table_entry(rest);
        if (!location) return std::nullopt;
    } else if (rest.find_first_of(kPathSeparators) != std::string_view::npos) {
        location = parse_drive_entry(std::string(rest));
    }
    // The caller's own spelling replaces the name set by the table. Text of none of these forms
    // leaves location empty.
    if (location) location->name = name;
    return location;
}

}  // namespace platform
