// Checks of an iPod disk image after the installer ran on it, made with
// independent tools (sfdisk, skarpel's listing, e2fsck, fsck.vfat).
#pragma once

#include <cstdint>
#include <string>

namespace windowtest {

// The Linux partition the installer fills: sector 32,130, 16,065 sectors of
// 2048 bytes, as long as the root image.
inline constexpr uint64_t kLinuxPartitionOffset = 65'802'240;
inline constexpr uint64_t kLinuxPartitionSize = 32'901'120;

// What the simulated iPod's data partition was before the install.
struct DataPartition {
    uint64_t start_sector;
    uint64_t sectors;
};

// The table that sfdisk reads from the image's sector zero.
DataPartition DataPartitionOf(const std::string& image);

// A complete install: the three partitions at 63, 32,130 and the iPod's own
// data start; skarpel's listing shows the boot loader behind the main
// firmware; the Linux partition holds the root image carried by `program`
// and passes e2fsck -fn; the data partition passes fsck.vfat -n and still
// holds the sample file byte for byte.
void ExpectFinishedDisk(const std::string& image, const DataPartition& data, const std::string& program);

// The data partition still passes fsck.vfat -n and holds the sample file.
void ExpectDataPartitionIntact(const std::string& image, const DataPartition& data);

// No folder of the installer's temporary files is left in `folder`.
void ExpectNoTemporaryFiles(const std::string& folder);

}  // namespace windowtest
