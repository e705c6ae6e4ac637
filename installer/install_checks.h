// The checks that must all pass before anything is written to the iPod.
// Each returns an empty outcome or one line that says why the install cannot
// go on.
#pragma once

#include <cstdint>
#include <string>

#include "installer/device_io.h"
#include "installer/engine_internal.h"

namespace installer {

// Start and length, in sectors, of a partition-table entry.
struct PartitionSpan {
    uint64_t first = 0;
    uint64_t count = 0;
    uint64_t end() const { return first + count; }
};

// The iPod's present sector zero (2048 bytes read from it): an iPod's PC
// partition table whose entry 1 is the firmware partition at sector 63, whose
// data partition (entry 2) begins at or after sector 48,195, and which holds
// no other partition the new table would drop (an earlier install's Linux
// partition is fine).  Gives the data partition's span.
Outcome CheckPresentSectorZero(const uint8_t* sector, PartitionSpan& data);

// The device itself: 2048-byte sectors, at least 48,195 of them, the data
// partition inside it, and the firmware images, with a boot loader of
// loader_length bytes appended to image 0 as the patching tool will, inside
// the first 32,067 sectors of the firmware partition.
Outcome CheckDevice(const platform::DriveLocation& device, const PartitionSpan& data, uint64_t loader_length);

// After sector zero was written: the device's table holds the Linux partition
// where the root image goes, and no data partition before its end.
Outcome CheckLinuxPartition(const uint8_t* sector);

// The geometry the install relies on, of an open drive.
Outcome CheckGeometry(LockedDrive& drive, const std::string& devicePath);

}  // namespace installer
