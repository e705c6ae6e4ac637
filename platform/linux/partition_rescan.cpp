#include "platform/partition_rescan.h"

#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>

namespace platform {

bool reread_partition_table(DiskHandle handle) {
    struct stat st {};
    if (::fstat(handle, &st) != 0) return false;
    if (!S_ISBLK(st.st_mode)) return true;  // an image file has no kernel view to refresh
    return ::ioctl(handle, BLKRRPART) == 0;
}

}  // namespace platform
