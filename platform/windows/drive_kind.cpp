#include "platform/drive_kind.h"

#include <windows.h>

#include "platform/windows/system_disk.h"
#include "platform/windows/system_handles.h"

namespace platform {

// A physical drive may be a real disk; an image file is named by its path.
DriveKind system_drive_kind(const DriveLocation& drive) {
    if (windows::is_device_path(drive.path)) return DriveKind::other_disk;
    DWORD attributes = ::GetFileAttributesA(drive.path.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_DIRECTORY)) return DriveKind::other_disk;
    return DriveKind::image_file;
}

}  // namespace platform
