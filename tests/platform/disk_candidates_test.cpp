// Windows' drive table without QUORBEL_DRIVES, on a presented list of disks:
// only physical drives on USB or removable, never the disk of the Windows
// folder, in the order of their numbers.  Built for both systems.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/block_disks.h"

namespace {

using platform::BlockDiskFacts;

BlockDiskFacts drive(const std::string& node, const std::string& bus, bool removable, bool windows_folder = false) {
    BlockDiskFacts facts;
    facts.node = node;
    facts.bus = bus;
    facts.removable = removable;
    facts.holds_system_file_system = windows_folder;
    return facts;
}

TEST(PhysicalDriveCandidates, OnlyUsbOrRemovableAndNeverTheWindowsFolder) {
    const std::vector<BlockDiskFacts> machine = {
        drive("\\\\.\\PhysicalDrive0", "nvme", false, true),   // the Windows folder's disk
        drive("\\\\.\\PhysicalDrive1", "sata", false),         // a second internal disk
        drive("\\\\.\\PhysicalDrive10", "usb", false),         // numbered past 9: sorts by number
        drive("\\\\.\\PhysicalDrive2", "usb", false),          // the iPod
        drive("\\\\.\\physicaldrive3", "sd", true),            // a card reader's medium
        drive("\\\\.\\PhysicalDrive4", "usb", true, true),     // Windows run from a USB disk
        drive("\\\\.\\C:", "usb", true),                       // a volume is no physical drive
        drive("\\\\.\\PhysicalDriveX", "usb", true),
    };
    EXPECT_EQ(platform::physical_drive_candidates(machine),
              (std::vector<std::string>{"\\\\.\\PhysicalDrive2", "\\\\.\\physicaldrive3", "\\\\.\\PhysicalDrive10"}));
    EXPECT_TRUE(platform::physical_drive_candidates({}).empty());
}

}  // namespace
