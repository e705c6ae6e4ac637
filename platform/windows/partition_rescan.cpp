#include "platform/partition_rescan.h"

#include <windows.h>
#include <winioctl.h>

#include "platform/windows/system_disk.h"

namespace platform {

bool reread_partition_table(DiskHandle handle) {
    DiskDevice* device = disk_device(handle);
    if (!device) return false;
    SystemDisk* disk = device->system_disk();
    if (!disk) return true;  // a disk the system does not hold has no view of it to refresh
    HANDLE system = disk->system_handle();
    if (system == INVALID_HANDLE_VALUE) return false;
    if (::GetFileType(system) == FILE_TYPE_DISK) {
        BY_HANDLE_FILE_INFORMATION info{};
        if (::GetFileInformationByHandle(system, &info)) return true;  // an image file: nothing to refresh
    }
    DWORD returned = 0;
    return ::DeviceIoControl(system, IOCTL_DISK_UPDATE_PROPERTIES, nullptr, 0, nullptr, 0, &returned, nullptr) != 0;
}

}  // namespace platform
