// The manifest of a backup of an iPod's system area: everything in front of
// the data partition (sector zero, the gap, the firmware partition and, after
// an install, the Linux partition), kept in one file beside the manifest.
//
// The manifest is plain text, one "key value" per line, in a fixed order:
//
//   quorbel system-area backup 2
//   disk-bytes 242221056
//   sector-size 2048
//   data-first-sector 48195
//   data-sectors 69072
//   model ipvd Video (aka 5th Generation)
//   disk-vendor Apple
//   disk-model iPod
//   disk-serial 000A27001B3C4D5E
//   created 2026-12-15T10:54:31Z
//   file system-area.bin 98703360 <SHA-256 of the file, 64 hex digits>
//   manifest-sha256 <SHA-256 of every line above, line ends included>
//
// The disk-vendor, disk-model and disk-serial lines hold what the system
// says of the disk (empty when it says nothing, as for an image file).
// Format 1, of earlier versions, has no such lines and is still read.
//
// The last line makes a changed manifest as plain as a changed file.  No I/O.
#pragma once

#include <cstdint>
#include <string>

namespace formats {

inline constexpr char kSystemAreaFileName[] = "system-area.bin";
inline constexpr char kManifestFileName[] = "manifest.txt";
// A manifest is a few hundred bytes; anything far larger is not one.
inline constexpr uint64_t kManifestMaxBytes = 4096;

struct SystemAreaManifest {
    uint64_t disk_bytes = 0;
    uint64_t sector_size = 0;
    uint64_t data_first_sector = 0;  // the system area is every sector before it
    uint64_t data_sectors = 0;
    std::string model;    // model code and name, or "unknown"
    // The disk as the system names it; empty when unknown (and in format 1).
    std::string disk_vendor;
    std::string disk_model;
    std::string disk_serial;
    std::string created;  // UTC, 2026-12-15T10:54:31Z
    uint64_t file_bytes = 0;
    std::string file_sha256;  // 64 lower-case hex digits

    // The bytes the system area spans.  Checked by parse_manifest not to wrap.
    uint64_t system_area_bytes() const { return data_first_sector * sector_size; }
};

// Tells iPods apart among backups: the disk's serial where the manifest has
// one, else its geometry and model (size, sector size, data partition, model
// number).  Two backups with the same identity are taken as of one iPod.
std::string ipod_identity(const SystemAreaManifest& manifest);

// A text of the system's made fit for one manifest line: blanks at either
// end dropped, anything but printable ASCII turned into "?".
std::string manifest_field(const std::string& text);

// The manifest's text (format 2), every line ended by "\n".
std::string manifest_text(const SystemAreaManifest& manifest);

// Reads a manifest's text.  Empty when it is whole and agrees with itself
// (its own checksum, a sector size from 512 to 4096 that is a power of two, a
// data partition inside the disk, a file as long as the system area); else
// one line saying what is wrong.
std::string parse_manifest(const std::string& text, SystemAreaManifest& manifest);

}  // namespace formats
