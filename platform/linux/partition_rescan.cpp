#include "platform/partition_rescan.h"

#include <linux/fs.h>
#include <sys/ioctl.h>

#include <cerrno>

#include "platform/disk_service.h"
#include "platform/linux/system_disk.h"

namespace platform {

bool reread_partition_table(DiskHandle handle) {
    DiskDevice* device = disk_device(handle);
    SystemDisk* disk = device ? device->system_disk() : nullptr;
    if (!disk) {
        errno = EBADF;  // no disk the kernel knows
        return false;
    }
    if (!disk->is_block_device()) return true;  // an image file has no kernel view to refresh
    // A user without the rights to the device cannot ask the kernel; the disk
    // service that opened it can.
    if (disk->opened_through_service()) {
        // The service asks the kernel through an open of its own, which our
        // exclusive claim would refuse: the claim is let go first.
        unlock_drive(handle);
        std::shared_ptr<DiskService> service = disk_service();
        std::string problem;
        return service && service->rescan(disk->path(), problem);
    }
    // Under this process's own lock the kernel takes the request only through
    // the claim; with no claim held, any handle serves.
    int claim = disk->claim_descriptor();
    return ::ioctl(claim >= 0 ? claim : handle, BLKRRPART) == 0;
}

}  // namespace platform
