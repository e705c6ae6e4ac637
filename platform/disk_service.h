// The system's disk service: it opens a disk for a user who may not open it
// directly, after the system's policy has allowed it (on a desktop it asks
// for the administrator's password in the desktop's own dialog), and asks the
// kernel to read a disk's partition table again.
//
// The platform layer turns to it only when a block device cannot be opened
// for lack of rights, and only when a program has put one in place (the
// installer does; the tool, which gets its disk handed down as "fd:N", does
// not).  Run as root, nothing here is used.  Why the service refused an open
// or a claim comes back with the refused call (raw_disk.h's DriveRefusal).
#pragma once

#include <memory>
#include <string>

#include "platform/drive_table.h"
#include "platform/raw_disk.h"

namespace platform {

class DiskService {
public:
    virtual ~DiskService() = default;
    // A descriptor of the block device at `path`, opened for `access` without
    // the page cache (the raw disk that holds it flushes behind each write
    // that must be on the medium at once); `exclusive` also holds the
    // kernel's exclusive claim for as long as the descriptor is open.  -1 on
    // refusal, with errno and `problem` saying why in words.
    virtual int open_device(const std::string& path, DiskAccess access, bool exclusive, std::string& problem) = 0;
    // Has the partition table of the block device at `path` read again.
    virtual bool rescan(const std::string& path, std::string& problem) = 0;
};

// Puts the service in place for the rest of the run (nullptr takes it away).
void use_disk_service(std::shared_ptr<DiskService> service);

// The service in place, or nullptr.
std::shared_ptr<DiskService> disk_service();

// The disk service on the system bus (udisks2 on Linux), or nullptr when the
// program was built without it.
std::shared_ptr<DiskService> system_disk_service();

// True when a disk service is in place and this process may not open the
// block device at the drive's path for reading and writing itself: the disk
// will be opened through the service.
bool needs_disk_service(const DriveLocation& drive);

// True when the handle's disk was opened through the service: the handle is
// then the only way this process has to it, and a program started to work on
// the same disk must be handed the descriptor ("fd:N").
bool opened_through_disk_service(DiskHandle handle);

}  // namespace platform
