#include "platform/partition_rescan.h"

#include <windows.h>
#include <winioctl.h>

#include "platform/linux/memory_drive_backend.h"
#include "platform/windows/system_handles.h"

namespace platform {

bool reread_partition_table(DiskHandle handle) {
    if (memory_backend::owns_handle(handle)) return true;
    HANDLE system = windows::system_handle(handle);
    if (system == INVALID_HANDLE_VALUE) return false;
    if (::GetFileType(system) == FILE_TYPE_DISK) {
        BY_HANDLE_FILE_INFORMATION info{};
        if (::GetFileInformationByHandle(system, &info)) return true;  // an image file: nothing to refresh
    }
    DWORD returned = 0;
    return ::DeviceIoControl(system, IOCTL_DISK_UPDATE_PROPERTIES, nullptr, 0, nullptr, 0, &returned, nullptr) != 0;
}

}  // namespace platform
