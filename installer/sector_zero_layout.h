// Where things sit in the iPod's sector zero and on its disk after an install,
// under the installer's names.  The layout itself is the format library's.
#pragma once

#include "formats/sector_zero.h"

namespace installer {

using formats::sector_zero::kIpodSectorSize;

using formats::sector_zero::kBootSignatureOffset;
using formats::sector_zero::kPartitionEntrySize;
using formats::sector_zero::kPartitionTableOffset;
using formats::sector_zero::kVolumeLabelOffset;

using formats::sector_zero::kEntryFirstSector;
using formats::sector_zero::kEntrySectorCount;
using formats::sector_zero::kEntryType;

using formats::sector_zero::kDataEntry;
using formats::sector_zero::kFirmwareEntry;
using formats::sector_zero::kLinuxEntry;
using formats::sector_zero::partition_entry_offset;

using formats::sector_zero::kSpliceLength;
using formats::sector_zero::kSpliceOffset;

using formats::sector_zero::kDataFirstSector;
using formats::sector_zero::kFirmwareFirstSector;
using formats::sector_zero::kFirmwareSectors;
using formats::sector_zero::kLinuxFirstSector;
using formats::sector_zero::kLinuxSectors;
using formats::sector_zero::kTemplateDataSectors;

using formats::sector_zero::kLinuxPartitionBytes;
using formats::sector_zero::kLinuxPartitionEnd;
using formats::sector_zero::kLinuxPartitionOffset;

}  // namespace installer
