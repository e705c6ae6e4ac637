// Which disk a Windows-style drive name stands for.
//
// The installer names disks the Windows way ("\\.\PhysicalDrive3") in its
// messages; skarpel names them as the user's system does (drive_from_argument,
// drive_table_name).  This one rule turns such a name into something the platform can
// open: a decimal number after the prefix is an index into the drive table,
// "fd:N" is a disk this process already holds open as descriptor N (handed
// down by the program that started it; Linux only), any other text containing
// a path separator is a path, anything else names no device.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

// The prefix of a drive's name, before its number (any letter case is taken).
inline constexpr std::string_view kDriveNamePrefix = "\\\\.\\PhysicalDrive";

#ifdef _WIN32
// Windows paths hold ':' after a drive letter, so the list uses ';'; a path
// may be written with either slash.
inline constexpr char kDriveListSeparator = ';';
inline constexpr std::string_view kPathSeparators = "/\\";
#else
inline constexpr char kDriveListSeparator = ':';
inline constexpr std::string_view kPathSeparators = "/";
#endif

// How many drives of the table each program tries: skarpel's scan drives 0
// to 25; the installer drives 0 to 26, and it hands skarpel no other number.
inline constexpr int kSkarpelScannedDrives = 26;
inline constexpr int kInstallerDrives = 27;

// A disk the platform can open: a block device or a disk image file.
// A drive is resolved once, where its name enters the program, and passed on
// as this value: every later open and lookup uses the path, and messages print
// the name.
struct DriveLocation {
    std::string path;
    int file_sector_size = 0;  // the "@N" of a regular file; 0 when not given
    std::string name;          // what messages call it: "\\.\PhysicalDrive3" or the path as given
    // Nonzero when the entry names no disk that may be opened: an "@N" that is
    // not a power of two from 512 to 4096 (EINVAL), a path too long to be
    // passed whole (ENAMETOOLONG).  Every open of it fails with this code, so
    // a bad entry is never taken for a different disk.
    int refusal = 0;
    // A disk already open in this process (the "fd:N" form), or -1.  Every
    // open of the drive works on a copy of this descriptor, never on the path,
    // which then only names the disk in messages and lookups.
    int descriptor = -1;
};

// The sector sizes a disk may have: powers of two from 512 to 4096.
bool is_valid_sector_size(long size);

// The longest path a drive entry may hold (the system's limit, less its
// terminating zero).  A longer one is refused, never shortened.
inline constexpr size_t kMaxDrivePathLength = 4095;

// The drive table: the entries of QUORBEL_DRIVES, separated by
// kDriveListSeparator, when that is set (an empty entry is a gap), else the
// machine's own disks that could be an iPod (machine_drives).
// A gap is an empty optional.  Entry N is named "\\.\PhysicalDriveN".
std::vector<std::optional<DriveLocation>> drive_table();

// A descriptor handed down as "fd:N" must be open, must not be one of the
// standard streams (0 to 2), and must hold a block device or a regular file;
// otherwise every open of it fails (EBADF, ENOTBLK, EISDIR).  "fd:N@S" gives
// a regular file's sector size as a path's "@S" does.
inline constexpr char kDescriptorPrefix[] = "fd:";

// The name a drive given on a command line goes by: a drive number (or any
// text that is neither a path nor "fd:N") gets the prefix, so that drive 3 is
// "\\.\PhysicalDrive3" in every message; a path, a descriptor handed down or
// a name that already carries the prefix keeps the text as given.
std::string drive_name_from_argument(const std::string& text);

// What this system calls entry `index` of the drive table: on Windows
// "\\.\PhysicalDriveN", elsewhere the entry's path ("drive N" for a gap or
// an index past the table's end).
std::string drive_table_name(const std::optional<DriveLocation>& entry, size_t index);

// The drive a command line's disk argument names, with what messages call it
// on this system.  A decimal number is that entry of the drive table, named as
// drive_table_name says.  A text that is no number and names an existing
// file, with or without "./" and "@N", is that file, named as given.  Anything
// else resolves as resolve_drive takes it, named on Windows as
// drive_name_from_argument says and elsewhere as given.  A name that stands
// for nothing comes back with the refusal ENOENT.
DriveLocation drive_from_argument(const std::string& text);

// Resolves a drive name by the rule above; the result's name is the name as
// given.  An empty optional means "no such device"; the caller reports it as
// ENOENT.
std::optional<DriveLocation> resolve_drive(const std::string& name);

// Splits a "path@N" entry into the path and its sector size.  Any "@" followed
// by digits only is a sector size; an unusable one sets the refusal.
DriveLocation parse_drive_entry(const std::string& entry);

// The machine's own disks that could be an iPod (block_disks.h).  On Linux
// whole-disk block devices from /sys/block, in natural name order (sda ...
// sdz, sdaa ...); on Windows physical drives ("\\.\PhysicalDrive2"), in the
// order of their numbers.
std::vector<std::optional<DriveLocation>> machine_drives();

// The natural name order of Linux block devices: by kind ("sd", "nvme",
// "loop"), then the shorter name first, so sdz comes before sdaa.
std::vector<std::string> sort_block_device_names(std::vector<std::string> names);

// The disk behind "fd:N" (the text after "fd:", with an optional "@S"), or
// nothing when the text is no descriptor number.  Checked where the name
// enters; see kDescriptorPrefix.
std::optional<DriveLocation> handed_down_drive(std::string_view text);

}  // namespace platform
