// The machine's whole disks as the device manager describes them, and which
// of them could be an iPod.
//
// Without QUORBEL_DRIVES the drive table lists only disks that could be an
// iPod: on the USB bus, removable, or made by Apple (USB vendor id 05ac), and
// never a disk the running system uses.  On Linux that is a disk that holds a
// mounted system file system (/, /boot, /usr, /home) or active swap, on
// itself, a partition or a device built on either, and the facts come from
// the device manager's records (vendor, model, serial, bus).  On Windows it
// is the disk that holds the Windows folder, and the facts come from each
// physical drive's storage properties (bus, removable media, vendor, model,
// serial).  Never from guesses at device names.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace platform {

struct BlockDiskFacts {
    std::string node;       // "/dev/sdc"; on Windows "\\.\PhysicalDrive2"
    std::string bus;        // "usb", "ata", "nvme", ...; empty when unknown
    bool removable = false; // the kernel's removable-media flag
    std::string vendor_id;  // the USB vendor id in hex ("05ac"); empty when not USB
    std::string vendor;
    std::string model;
    std::string serial;
    int64_t size = 0;       // bytes
    bool holds_system_file_system = false;  // on Windows: the disk of the Windows folder
};

// Where the lookup reads which file systems are mounted and which swap is in
// use.  The real ones are the defaults; tests give tables of their own.
struct SystemTables {
    std::string mountinfo_path = "/proc/self/mountinfo";
    std::string swaps_path = "/proc/swaps";
};

// Every whole-disk block device of the machine (loop devices only with a file
// behind them), with its facts.
std::vector<BlockDiskFacts> query_block_disks(const SystemTables& tables = {});

// The facts of the block device at `path` (also reached through a link), or
// nothing when it is not a block device.
std::optional<BlockDiskFacts> describe_block_disk(const std::string& path, const SystemTables& tables = {});

// True for a disk that could be an iPod and holds no system file system.
bool could_be_ipod(const BlockDiskFacts& disk);

// Linux's drive table: the nodes ("/dev/sdb") of the disks that could be an
// iPod, in natural name order (sort_block_device_names); any node outside
// /dev is left out.
std::vector<std::string> ipod_candidate_nodes(const std::vector<BlockDiskFacts>& disks);

// Windows' drive table: the physical drives ("\\.\PhysicalDriveN") that
// could be an iPod, in the order of their numbers; any other node is left out.
std::vector<std::string> physical_drive_candidates(const std::vector<BlockDiskFacts>& disks);

}  // namespace platform
