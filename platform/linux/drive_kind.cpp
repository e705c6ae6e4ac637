#include "platform/drive_kind.h"

#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <string>

#include "platform/linux/system_disk.h"

namespace platform {

DriveKind system_drive_kind(const DriveLocation& drive) {
    struct stat st {};
    // A descriptor handed down is what is written, whatever its path shows.
    const int found = drive.descriptor >= 0 ? ::fstat(drive.descriptor, &st) : ::stat(drive.path.c_str(), &st);
    if (found != 0) return DriveKind::other_disk;
    if (S_ISREG(st.st_mode)) return DriveKind::image_file;
    if (!S_ISBLK(st.st_mode)) return DriveKind::other_disk;
    // The kernel shows a loop device's backing file under its "loop" folder;
    // a partition of a loop device finds it in its parent's folder.
    const std::string device_folder =
        "/sys/dev/block/" + std::to_string(major(st.st_rdev)) + ":" + std::to_string(minor(st.st_rdev));
    for (const char* loop_folder : {"/loop", "/../loop"}) {
        struct stat folder {};
        if (::stat((device_folder + loop_folder).c_str(), &folder) == 0 && S_ISDIR(folder.st_mode))
            return DriveKind::loop_device;
    }
    return DriveKind::other_disk;
}

}  // namespace platform
