// The machine's disks from the kernel's block-device tree in sysfs and the
// device manager's records of them (its database under /run/udev/data, one
// file per device, "E:KEY=value" lines: what its library reads too; read
// directly so that the statically linked tool needs no library), and the
// system disks from the mount table, the swap table and the tree.
#include "platform/block_disks.h"

#include <dirent.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string_view>

#include "platform/disk_users.h"
#include "platform/drive_table.h"
#include "platform/linux/sysfs_reading.h"

namespace platform {
using namespace sysfs;
namespace {

// The mount points whose disk is the running system's.
const char* const kSystemMountPoints[] = {"/", "/boot", "/usr", "/home"};

constexpr int kDeepestStack = 16;  // a guard against a device tree that loops

// The device manager's properties of the block device major:minor.
std::map<std::string, std::string> udev_properties(dev_t device) {
    std::map<std::string, std::string> properties;
    std::ifstream record("/run/udev/data/b" + std::to_string(::major(device)) + ":" +
                         std::to_string(::minor(device)));
    std::string line;
    while (std::getline(record, line)) {
        if (line.rfind("E:", 0) != 0) continue;
        const size_t equals = line.find('=');
        if (equals != std::string::npos) properties[line.substr(2, equals - 2)] = line.substr(equals + 1);
    }
    return properties;
}

std::string property(const std::map<std::string, std::string>& properties, const char* key) {
    auto it = properties.find(key);
    return it == properties.end() ? std::string() : it->second;
}

std::string device_folder(dev_t device) {
    return "/sys/dev/block/" + std::to_string(::major(device)) + ":" + std::to_string(::minor(device));
}

// The whole disks a block device sits on: a partition's disk, or for a
// device built on others (device mapper, RAID) the disks under its members.
void disks_under(const std::string& folder, std::set<std::string>& disks, int depth) {
    if (folder.empty() || depth > kDeepestStack) return;
    if (exists(folder + "/partition")) {
        disks.insert(base_name(folder.substr(0, folder.rfind('/'))));
        return;
    }
    // The members are the entries of the "slaves" folder.
    const std::string slaves = folder + "/slaves";
    const std::vector<std::string> members = folder_entries(slaves);
    for (const std::string& member : members) disks_under(canonical(slaves + "/" + member), disks, depth + 1);
    if (members.empty()) disks.insert(base_name(folder));
}

// The disks under the swap in use: a swap partition's device, or the device
// of the file system that holds a swap file.
std::set<std::string> swap_disks(const std::string& swaps_path) {
    std::set<std::string> disks;
    std::ifstream table(swaps_path);
    std::string line;
    std::getline(table, line);  // the heading
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string path;
        if (!(fields >> path)) continue;
        struct stat st {};
        if (::stat(unescape_mount_field(path).c_str(), &st) != 0) continue;
        disks_under(canonical(device_folder(S_ISBLK(st.st_mode) ? st.st_rdev : st.st_dev)), disks, 0);
    }
    return disks;
}

bool is_system_mount_point(const std::string& mount_point) {
    return std::any_of(std::begin(kSystemMountPoints), std::end(kSystemMountPoints),
                       [&](const char* system) { return mount_point == system; });
}

bool holds_system_file_system(dev_t disk, const std::string& kernel_name, const SystemTables& tables,
                              const std::set<std::string>& swapped) {
    if (swapped.count(kernel_name)) return true;
    const DiskUsers users = find_block_device_users(::major(disk), ::minor(disk), "/sys", tables.mountinfo_path);
    return std::any_of(users.mounts.begin(), users.mounts.end(),
                       [](const DiskMount& mount) { return is_system_mount_point(mount.mount_point); });
}

// The facts of the whole disk `name` ("sdc").
BlockDiskFacts facts_of(const std::string& name, const SystemTables& tables, const std::set<std::string>& swapped) {
    const std::string folder = "/sys/class/block/" + name;
    const dev_t device = device_number(first_line(folder + "/dev"));
    const auto properties = udev_properties(device);
    BlockDiskFacts facts;
    facts.node = "/dev/" + name;
    facts.bus = property(properties, "ID_BUS");
    facts.vendor_id = property(properties, "ID_VENDOR_ID");
    facts.vendor = property(properties, "ID_VENDOR");
    facts.model = property(properties, "ID_MODEL");
    facts.serial = property(properties, "ID_SERIAL_SHORT");
    if (facts.serial.empty()) facts.serial = property(properties, "ID_SERIAL");
    facts.removable = first_line(folder + "/removable") == "1";
    // The kernel counts a disk's size in 512-byte units, whatever its sectors.
    facts.size = std::atoll(first_line(folder + "/size").c_str()) * int64_t{512};
    facts.holds_system_file_system = holds_system_file_system(device, name, tables, swapped);
    return facts;
}

// Whether a kernel block-device name is a whole disk of a kind the drive
// table knows (sd*, hd*, vd*, xvd*, nvme*n*, mmcblk*, loop devices with a
// file behind them).
bool is_whole_disk_name(const std::string& name) {
    static const char* const kPrefixes[] = {"sd", "hd", "vd", "xvd", "nvme", "mmcblk", "loop"};
    for (const char* prefix : kPrefixes) {
        if (name.rfind(prefix, 0) != 0) continue;
        if (std::string_view(prefix) == "nvme") {
            // nvme0n1 is a disk; nvme0 is the controller and nvme0n1p1 a partition.
            auto n = name.find('n', 4);
            return n != std::string::npos && name.find('p', n) == std::string::npos;
        }
        if (std::string_view(prefix) == "mmcblk")
            return name.find("boot") == std::string::npos && name.find("rpmb") == std::string::npos;
        if (std::string_view(prefix) == "loop") {
            // Only a loop device that has a file behind it holds a disk.
            std::error_code ec;
            return std::filesystem::exists("/sys/block/" + name + "/loop/backing_file", ec);
        }
        return true;
    }
    return false;
}

}  // namespace

std::vector<BlockDiskFacts> query_block_disks(const SystemTables& tables) {
    std::vector<BlockDiskFacts> disks;
    const std::set<std::string> swapped = swap_disks(tables.swaps_path);
    for (const std::string& name : folder_entries("/sys/block"))
        if (is_whole_disk_name(name)) disks.push_back(facts_of(name, tables, swapped));
    return disks;
}

std::optional<BlockDiskFacts> describe_block_disk(const std::string& path, const SystemTables& tables) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0 || !S_ISBLK(st.st_mode)) return std::nullopt;
    const std::string folder = canonical(device_folder(st.st_rdev));
    if (folder.empty()) return std::nullopt;
    return facts_of(base_name(folder), tables, swap_disks(tables.swaps_path));
}

}  // namespace platform
