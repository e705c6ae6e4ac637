/*
 * Writes and reads the text record that describes a system-area backup. The writer builds the body
 * lines and closes them with a SHA-256 of everything before that last line. The reader takes the
 * lines by position, checks the digest, then the file line, and last whether the numbers agree
 * with each other. Problems come back as a sentence for the user, and an empty string means
 * success. Both the current layout and the earlier one, which lacks the disk's vendor, model and
 * serial, can be read, but the writer produces the current one.
 */
#include "formats/system_area_manifest.h"

#include <charconv>
#include <vector>

#include "formats/sha256.h"

namespace formats {
namespace {

constexpr char kFirstLineOne[] = "quorbel system-area backup 1";
constexpr char kFirstLine[] = "quorbel system-area backup 2";

// The parser finds these lines by index, so their order and number must change together with
// parse_manifest.
std::string body_text(const SystemAreaManifest& m) {
    return std::string(kFirstLine) + "\n" +
           "disk-bytes " + std::to_string(m.disk_bytes) + "\n" +
           "sector-size " + std::to_string(m.sector_size) + "\n" +
           "data-first-sector " + std::to_string(m.data_first_sector) + "\n" +
           "data-sectors " + std::to_string(m.data_sectors) + "\n" +
           "model " + m.model + "\n" +
           "disk-vendor " + manifest_field(m.disk_vendor) + "\n" +
           "disk-model " + manifest_field(m.disk_model) + "\n" +
           "disk-serial " + manifest_field(m.disk_serial) + "\n" +
           "created " + m.created + "\n" +
           "file " + kSystemAreaFileName + " " + std::to_string(m.file_bytes) + " " + m.file_sha256 + "\n";
}

// A final newline adds no empty line: "a\nb\n" gives two entries. The line count that
// parse_manifest compares relies on this.
std::vector<std::string> split_lines(const std::string& text) {
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

// The value of a "key value" line, or false when the line has another key.
bool value_of(const std::string& line, const std::string& key, std::string& value) {
    // The length test comes first so that the character after the key exists. A key followed by a
    // blank and nothing else passes with an empty value, as an unknown serial is written.
    if (line.size() < key.size() + 1 || line.compare(0, key.size(), key) != 0 || line[key.size()] != ' ') return false;
    value = line.substr(key.size() + 1);
    return true;
}

// Plain decimal digits only: no sign, no blanks, nothing after.
bool decimal(const std::string& text, uint64_t& number) {
    // The largest 64-bit number has 20 digits. A 20-digit text may still be too large, which
    // from_chars reports as an error.
    if (text.empty() || text.size() > 20) return false;
    for (char c : text)
        if (c < '0' || c > '9') return false;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), number);
    return error == std::errc{} && end == text.data() + text.size();
}

bool is_hex_digest(const std::string& text) {
    if (text.size() != 64) return false;
    for (char c : text)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    return true;
}

bool number_line(const std::string& line, const char* key, uint64_t& number) {
    std::string value;
    return value_of(line, key, value) && decimal(value, number);
}

std::string check_numbers(const SystemAreaManifest& m) {
    const uint64_t s = m.sector_size;
    // s & (s - 1) is zero for powers of two alone, so 512, 1024, 2048 and 4096 pass.
    if (s < 512 || s > 4096 || (s & (s - 1)) != 0) return "its sector size " + std::to_string(s) + " is not one a disk has";
    if (m.disk_bytes % s != 0) return "its disk size is not a whole number of sectors";
    const uint64_t disk_sectors = m.disk_bytes / s;
    // The start is checked before it is subtracted, so the difference cannot wrap. On a disk of
    // 1000 sectors with data from 100, at most 900 may be claimed.
    if (m.data_first_sector == 0 || m.data_first_sector > disk_sectors ||
        m.data_sectors > disk_sectors - m.data_first_sector)
        return "its data partition does not lie inside its disk";
    if (m.file_bytes != m.system_area_bytes())
        return "its file is not as long as the system area in front of the data partition";
    return {};
}

}  // namespace

std::string manifest_field(const std::string& text) {
    // Outer blanks are cut and inner ones kept; text of blanks alone becomes empty, which
    // ipod_identity takes as having no serial.
    const size_t first = text.find_first_not_of(' ');
    if (first == std::string::npos) return {};
    std::string field = text.substr(first, text.find_last_not_of(' ') - first + 1);
    // Control characters, a newline among them, would break the one-line-per-field layout. Bytes
    // from 0x80 up are replaced whether char is signed or not: they are either below 0x20 or above
    // 0x7e.
    for (char& c : field)
        if (c < 0x20 || c > 0x7e) c = '?';
    return field;
}

std::string ipod_identity(const SystemAreaManifest& m) {
    // The serial decides when there is one. Otherwise, as with a manifest of the earlier layout,
    // the disk's size and the place of its data partition stand in for it.
    if (!m.disk_serial.empty()) return "serial " + m.disk_serial + " model " + m.disk_model;
    return "disk " + std::to_string(m.disk_bytes) + " " + std::to_string(m.sector_size) + " data " +
           std::to_string(m.data_first_sector) + " " + std::to_string(m.data_sectors) + " model " + m.model;
}

std::string manifest_text(const SystemAreaManifest& manifest) {
    const std::string body = body_text(manifest);
    return body + "manifest-sha256 " + sha256_hex(body.data(), body.size()) + "\n";
}

std::string parse_manifest(const std::string& text, SystemAreaManifest& manifest) {
    const std::string broken = "the manifest is not one this program wrote or it was changed";
    if (text.size() > kManifestMaxBytes || text.empty() || text.back() != '\n') return broken;
    const std::vector<std::string> lines = split_lines(text);
    // Format 2 has the three lines of the disk's identity behind the model.
    const bool format_two = lines.size() == 12 && lines[0] == kFirstLine;
    if (!format_two && !(lines.size() == 9 && lines[0] == kFirstLineOne)) return broken;
    const size_t at = format_two ? 3 : 0;

    // Filled in a local copy and handed over at the very end, so a refused text leaves the
    // caller's manifest as it was.
    SystemAreaManifest m;
    std::string file_value, own_digest;
    if (!number_line(lines[1], "disk-bytes", m.disk_bytes) || !number_line(lines[2], "sector-size", m.sector_size) ||
        !number_line(lines[3], "data-first-sector", m.data_first_sector) ||
        !number_line(lines[4], "data-sectors", m.data_sectors) || !value_of(lines[5], "model", m.model) ||
        (format_two && (!value_of(lines[6], "disk-vendor", m.disk_vendor) ||
                        !value_of(lines[7], "disk-model", m.disk_model) ||
                        !value_of(lines[8], "disk-serial", m.disk_serial))) ||
        !value_of(lines[6 + at], "created", m.created) || !value_of(lines[7 + at], "file", file_value) ||
        !value_of(lines[8 + at], "manifest-sha256", own_digest))
        return broken;

    // The digest covers all bytes before the last line, the newline in front of it included, which
    // is exactly the body that manifest_text hashed. The 1 is the last line's own newline.
    const size_t body_length = text.size() - lines[8 + at].size() - 1;
    if (!is_hex_digest(own_digest) || sha256_hex(text.data(), body_length) != own_digest)
        return "the manifest was changed: its checksum does not match";

    const std::string file_prefix = std::string(kSystemAreaFileName) + " ";
    if (file_value.compare(0, file_prefix.size(), file_prefix) != 0) return broken;
    const std::string rest = file_value.substr(file_prefix.size());
    const size_t blank = rest.find(' ');
    if (blank == std::string::npos || !decimal(rest.substr(0, blank), m.file_bytes)) return broken;
    m.file_sha256 = rest.substr(blank + 1);
    if (!is_hex_digest(m.file_sha256)) return broken;
    // A matching digest shows that the text is unchanged, not that its numbers fit together, so
    // they are still checked.
    if (std::string problem = check_numbers(m); !problem.empty()) return "the manifest is damaged: " + problem;
    manifest = m;
    return {};
}

}  // namespace formats
