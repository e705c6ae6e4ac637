#include "platform/partition_rescan.h"

#include "platform/linux/raw_disk_claim.h"

#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>

namespace platform {

bool reread_partition_table(DiskHandle handle) {
    struct stat st {};
    if (::fstat(handle, &st) != 0) return false;
    if (!S_ISBLK(st.st_mode)) return true;  // an image file has no kernel view to refresh
    // Under this process's own lock the kernel takes the request only through
    // the claim; with no claim held, any handle serves.
    int claim = claim_descriptor(handle);
    return ::ioctl(claim >= 0 ? claim : handle, BLKRRPART) == 0;
}

}  // namespace platform
