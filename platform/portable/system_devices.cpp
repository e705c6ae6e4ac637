// A program built for users opens disks and files through the system alone:
// no fault plan, no disk held in memory.  A test build links
// platform/test_hooks/hooked_devices.cpp in this file's place.
#include "platform/disk_device.h"
#include "platform/file_transfers.h"

namespace platform {

DiskOpener& disk_opener() { return system_disk_opener(); }

FileTransfers& file_transfers() { return system_file_transfers(); }

}  // namespace platform
