#include "platform/partition_rescan.h"

#include "platform/disk_service.h"
#include "platform/linux/raw_disk_claim.h"

#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>

namespace platform {

bool reread_partition_table(DiskHandle handle) {
    struct stat st {};
    if (::fstat(handle, &st) != 0) return false;
    if (!S_ISBLK(st.st_mode)) return true;  // an image file has no kernel view to refresh
    // A user without the rights to the device cannot ask the kernel; the disk
    // service that opened it can.
    if (opened_through_disk_service(handle)) {
        // The service asks the kernel through an open of its own, which our
        // exclusive claim would refuse: the claim is let go first.
        unlock_drive(handle);
        std::shared_ptr<DiskService> service = disk_service();
        std::string problem;
        return service && service->rescan(opened_drive_path(handle), problem);
    }
    // Under this process's own lock the kernel takes the request only through
    // the claim; with no claim held, any handle serves.
    int claim = claim_descriptor(handle);
    return ::ioctl(claim >= 0 ? claim : handle, BLKRRPART) == 0;
}

}  // namespace platform
