// The machine's physical drives on Windows with their facts, from the storage
// property query each drive answers (bus, removable media, vendor, model,
// serial) and its length; and which of them holds the Windows folder.  The
// mount and swap tables of Linux have no meaning here.
#include "platform/block_disks.h"

#include <windows.h>
#include <winioctl.h>

#include <set>
#include <vector>

#include "platform/drive_table.h"
#include "platform/windows/system_handles.h"

namespace platform {
namespace {

// The system numbers its physical drives from 0; the programs look at no more.
constexpr int kPhysicalDrives = 32;

// A handle that only asks questions: no read or write access is needed.
HANDLE open_for_queries(const std::string& path) {
    return ::CreateFileA(path.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
}

std::string bus_name(STORAGE_BUS_TYPE bus) {
    switch (bus) {
        case BusTypeUsb: return "usb";
        case BusType1394: return "1394";
        case BusTypeAta: return "ata";
        case BusTypeSata: return "sata";
        case BusTypeScsi: return "scsi";
        case BusTypeSas: return "sas";
        case BusTypeNvme: return "nvme";
        case BusTypeSd: return "sd";
        case BusTypeMmc: return "mmc";
        case BusTypeVirtual:
        case BusTypeFileBackedVirtual: return "virtual";
        default: return "";
    }
}

// A text of the descriptor at `offset` (0: none), without the blanks that pad it.
std::string descriptor_text(const std::vector<unsigned char>& answer, DWORD offset) {
    if (offset == 0 || offset >= answer.size()) return {};
    std::string text;
    for (size_t i = offset; i < answer.size() && answer[i] != 0; ++i) text += static_cast<char>(answer[i]);
    const size_t first = text.find_first_not_of(' ');
    if (first == std::string::npos) return {};
    return text.substr(first, text.find_last_not_of(' ') - first + 1);
}

// Bus, removable media, vendor, model and serial; false when the drive does not answer.
bool read_storage_properties(HANDLE disk, BlockDiskFacts* facts) {
    STORAGE_PROPERTY_QUERY query{};
    query.PropertyId = StorageDeviceProperty;
    query.QueryType = PropertyStandardQuery;
    std::vector<unsigned char> answer(4096);
    DWORD returned = 0;
    if (!::DeviceIoControl(disk, IOCTL_STORAGE_QUERY_PROPERTY, &query, sizeof query, answer.data(),
                           static_cast<DWORD>(answer.size()), &returned, nullptr) ||
        returned < sizeof(STORAGE_DEVICE_DESCRIPTOR))
        return false;
    answer.resize(returned);
    const auto* descriptor = reinterpret_cast<const STORAGE_DEVICE_DESCRIPTOR*>(answer.data());
    facts->bus = bus_name(descriptor->BusType);
    facts->removable = descriptor->RemovableMedia != 0;
    facts->vendor = descriptor_text(answer, descriptor->VendorIdOffset);
    facts->model = descriptor_text(answer, descriptor->ProductIdOffset);
    facts->serial = descriptor_text(answer, descriptor->SerialNumberOffset);
    return true;
}

int64_t disk_length(HANDLE disk) {
    GET_LENGTH_INFORMATION length{};
    DWORD returned = 0;
    if (!::DeviceIoControl(disk, IOCTL_DISK_GET_LENGTH_INFO, nullptr, 0, &length, sizeof length, &returned, nullptr))
        return 0;
    return static_cast<int64_t>(length.Length.QuadPart);
}

// The numbers of the physical drives under the volume of the Windows folder.
std::set<long> windows_folder_disks() {
    std::set<long> disks;
    char folder[MAX_PATH] = {};
    char volume[MAX_PATH] = {};
    if (::GetWindowsDirectoryA(folder, MAX_PATH) == 0 || !::GetVolumePathNameA(folder, volume, MAX_PATH)) return disks;
    std::string device = std::string("\\\\.\\") + volume;  // "\\.\C:\"
    if (!device.empty() && device.back() == '\\') device.pop_back();
    const windows::OwnedHandle handle(open_for_queries(device));
    return handle ? windows::volume_disks(handle.get()) : disks;
}

std::optional<BlockDiskFacts> facts_of(const std::string& path, const std::set<long>& system_disks) {
    const windows::OwnedHandle disk(open_for_queries(path));
    if (!disk) return std::nullopt;
    BlockDiskFacts facts;
    facts.node = path;
    const bool answered = read_storage_properties(disk.get(), &facts);
    facts.size = disk_length(disk.get());
    facts.holds_system_file_system = system_disks.count(windows::device_number(disk.get())) != 0;
    if (!answered) return std::nullopt;
    return facts;
}

bool is_physical_drive_path(const std::string& path) {
    return path.size() > kDriveNamePrefix.size() &&
           ::_strnicmp(path.c_str(), std::string(kDriveNamePrefix).c_str(), kDriveNamePrefix.size()) == 0;
}

}  // namespace

std::vector<BlockDiskFacts> query_block_disks(const SystemTables&) {
    std::vector<BlockDiskFacts> disks;
    const std::set<long> system_disks = windows_folder_disks();
    for (int number = 0; number < kPhysicalDrives; ++number)
        if (auto facts = facts_of(std::string(kDriveNamePrefix) + std::to_string(number), system_disks))
            disks.push_back(*facts);
    return disks;
}

std::optional<BlockDiskFacts> describe_block_disk(const std::string& path, const SystemTables&) {
    if (!is_physical_drive_path(path)) return std::nullopt;
    return facts_of(path, windows_folder_disks());
}

}  // namespace platform
