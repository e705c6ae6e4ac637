// Who is using a disk, on Windows: the volumes of a physical drive that have
// a drive letter or a folder to be reached by.  The system does not say which
// programs hold a disk open, so those are told as "another program".
#include "platform/disk_users.h"

#include <windows.h>
#include <winioctl.h>

#include <vector>

#include "platform/windows/system_handles.h"

namespace platform {
namespace {

long physical_drive_number(const DriveLocation& drive) {
    const windows::OwnedHandle disk(::CreateFileA(drive.path.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                                  OPEN_EXISTING, 0, nullptr));
    return disk ? windows::device_number(disk.get()) : -1;
}

bool volume_on_disk(const std::string& volume_name, long disk) {
    std::string path = volume_name;
    if (!path.empty() && path.back() == '\\') path.pop_back();
    const windows::OwnedHandle volume(
        ::CreateFileA(path.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr));
    return volume && windows::volume_disks(volume.get()).count(disk) != 0;
}

// The first place the volume is reached by ("E:\"), empty when none.
std::string mount_point_of(const std::string& volume_name) {
    char names[1024] = {};
    DWORD length = 0;
    if (!::GetVolumePathNamesForVolumeNameA(volume_name.c_str(), names, sizeof names, &length)) return {};
    return names;
}

}  // namespace

DiskUsers find_disk_users(const std::string& drive_name) {
    auto location = resolve_drive(drive_name);
    return location ? find_disk_users(*location) : DiskUsers{};
}

DiskUsers find_disk_users(const DriveLocation& drive) {
    DiskUsers users;
    if (!windows::is_device_path(drive.path)) return users;
    long disk = physical_drive_number(drive);
    if (disk < 0) return users;
    char name[MAX_PATH];
    HANDLE search = ::FindFirstVolumeA(name, MAX_PATH);
    if (search == INVALID_HANDLE_VALUE) return users;
    do {
        if (!volume_on_disk(name, disk)) continue;
        std::string mount_point = mount_point_of(name);
        if (!mount_point.empty()) users.mounts.push_back(DiskMount{name, DiskPart::partition, mount_point});
    } while (::FindNextVolumeA(search, name, MAX_PATH));
    ::FindVolumeClose(search);
    return users;
}

// A mounted volume is locked and dismounted by the lock itself, so nothing
// on Windows is worth refusing at once.
bool has_lasting_users(const std::string&) { return false; }

DiskUsers find_block_device_users(unsigned, unsigned, const std::string&, const std::string&) { return {}; }

}  // namespace platform
