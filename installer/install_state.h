// What an iPod holds, part by part, read from its disk: its sector zero, an
// image move left unfinished, the boot loader in entry 0 of the firmware
// directory, and the Linux partition.  `quorbel-installer --check` says it,
// and the install's last step checks its own result with the same reading.
// Nothing here writes.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "installer/device_io.h"
#include "installer/engine_internal.h"
#include "installer/firmware_layout.h"
#include "installer/install_checks.h"
#include "installer/payload_set.h"

namespace installer {

struct IpodReading {
    enum class Table {
        ipod_own,   // an iPod's own table: the firmware and the data partition, no Linux partition
        installed,  // the table this program writes: with the Linux partition
        unknown,    // neither (table_problem says why)
    };
    enum class Loader {
        none,        // entry 0 holds no boot loader
        ours,        // the boot loader the install writes (the carried one or the set's), whole
        other,       // another boot loader (loader_bytes long)
        unreadable,  // the firmware directory could not be read (firmware_problem says why)
    };
    enum class Linux {
        not_in_table,  // the table has no Linux partition
        root_image,    // the root image the install writes, whole, and zeros to the partition's end
        in_use,        // that image's file system (same UUID and creation time), changed since by its use
        partial,       // the first linux_matching_bytes of that image, not the rest
        other,         // another ext2/3/4 file system (linux_file_system describes it)
        not_written,   // none of the above
        not_carried,   // this program carries no root image to compare with
    };

    std::vector<uint8_t> sector_zero;
    Table table = Table::unknown;
    std::string table_problem;
    PartitionSpan firmware, data;  // from the table
    bool unfinished_move = false;
    FirmwareDirectory directory;
    Loader loader = Loader::unreadable;
    uint64_t loader_bytes = 0;
    std::string loader_digest;  // SHA-256 of another boot loader, to match it with a set
    std::string firmware_problem;
    Linux linux_part = Linux::not_in_table;
    uint64_t linux_matching_bytes = 0;
    uint64_t linux_image_bytes = 0;  // the image's own length, without the zeros behind it
    std::optional<formats::ext2::Superblock> linux_file_system;  // the partition's superblock, when it holds one
    // The payload set the reading was compared with; null for the carried payloads.
    std::shared_ptr<const PayloadSet> set;
};

// What the iPod is as a whole.
enum class IpodVerdict { as_it_came, installed, other_payloads, partly_installed, unfinished_move, unknown_layout };

// Reads the iPod on `drive` (held open) and compares it with what an install
// of the session writes (its payload set, else the carried payloads, the root
// image of kind `kind`).  An error names what could not be read.
Outcome ReadIpod(LockedDrive& drive, const InstallSession& session, int kind, IpodReading& reading);

IpodVerdict Judge(const IpodReading& reading);

// The session's iPod as a user names it to skarpel: its path (with "@N" for
// an image file), else its name.
std::string SkarpelDiskName(const InstallSession& session);

// A line per part ("sector zero: ..."), then the summary, for `disk`.
std::vector<std::string> DescribeReading(const IpodReading& reading, IpodVerdict verdict, const std::string& disk);

// The pieces of the reading, for the install's own steps.

// Whether partition 0's last sector (by the table in `sector_zero`) holds the
// record of an image move of the directory the disk holds now, finished or
// not: such a record is the patching tool's to finish (or clear) before the
// partition's length may change.
Outcome FindUnfinishedMove(LockedDrive& drive, const uint8_t* sector_zero, bool& unfinished);

// Entry 0 of the directory: no boot loader, `expected`, or another (whose
// SHA-256 `digest` gets, when it lies inside the image).
Outcome ReadLoader(LockedDrive& drive, const FirmwareDirectory& directory, const PayloadBytes& expected,
                   IpodReading::Loader& loader, uint64_t& loader_bytes, std::string* digest = nullptr);

// Compares the Linux partition with the root image in `image`, followed by
// zeros to the partition's end: `matching` is how many of its first bytes
// agree (`length` when all do); `length` is the whole partition (0: no image
// to compare with).
Outcome CompareLinuxPartition(LockedDrive& drive, const RootImageSource& image, uint64_t& matching, uint64_t& length);

// Compares every image of the firmware directory on `drive` with the same
// image in the backup folder's copy of the system area: the main firmware
// (without its boot loader) and every other image byte for byte, wherever
// each lies now.  Empty when all agree; else which image differs.
Outcome CompareImagesWithBackup(LockedDrive& drive, const FirmwareDirectory& now, const std::string& backup_folder);

}  // namespace installer
