// Who is using a disk, from what Linux publishes: the block-device tree in
// sysfs (a disk's partitions are subfolders with a "partition" file; devices
// built on a disk or partition are listed in its "holders" folder), the mount
// table of this process's mount namespace, and the open files of processes.
#include "platform/disk_users.h"

#include <dirent.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>

#include "platform/drive_table.h"
#include "platform/linux/sysfs_reading.h"

namespace platform {
using namespace sysfs;
namespace {

// One block device of the disk's tree.
struct TreeNode {
    std::string name;  // kernel name, e.g. "loop0p2"
    std::string dev;   // "major:minor", as sysfs and the mount table write it
    DiskPart part;
};

constexpr size_t kMostNodes = 256;  // a guard against a tree that never ends

// The disk, its partitions, and everything built on any of them, at any depth.
std::vector<TreeNode> block_device_tree(unsigned major, unsigned minor, const std::string& sys_root) {
    std::string disk = canonical(sys_root + "/dev/block/" + std::to_string(major) + ":" + std::to_string(minor));
    if (disk.empty()) return {};
    std::vector<TreeNode> nodes;
    std::vector<std::string> folders;  // the sysfs folder of each node
    std::set<std::string> seen;
    auto add = [&](const std::string& folder, DiskPart part) {
        if (nodes.size() >= kMostNodes || !seen.insert(folder).second) return;
        nodes.push_back({base_name(folder), first_line(folder + "/dev"), part});
        folders.push_back(folder);
    };
    add(disk, DiskPart::whole_disk);
    for (const std::string& entry : folder_entries(disk))
        if (exists(disk + "/" + entry + "/partition")) add(disk + "/" + entry, DiskPart::partition);
    for (size_t i = 0; i < folders.size(); i++) {  // grows while it runs: holders of holders
        std::string holders = folders[i] + "/holders";
        for (const std::string& holder : folder_entries(holders)) {
            std::string folder = canonical(holders + "/" + holder);
            if (!folder.empty()) add(folder, DiskPart::stacked);
        }
    }
    return nodes;
}

// Mounts of any node: by device number, or by the source's name for file
// systems (such as btrfs) whose mounts carry a device number of their own.
std::vector<DiskMount> mounts_of(const std::vector<TreeNode>& nodes, const std::string& mountinfo_path) {
    std::vector<DiskMount> mounts;
    std::ifstream table(mountinfo_path);
    std::string line;
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string id, parent, dev, root, mount_point, word, source;
        if (!(fields >> id >> parent >> dev >> root >> mount_point)) continue;
        while (fields >> word && word != "-") {
        }
        fields >> word >> source;  // file-system type, then the source
        for (const TreeNode& node : nodes) {
            if (node.dev != dev && unescape_mount_field(source) != "/dev/" + node.name) continue;
            mounts.push_back({"/dev/" + node.name, node.part, unescape_mount_field(mount_point)});
            break;
        }
    }
    return mounts;
}

DiskUsers users_in_tree(const std::vector<TreeNode>& nodes, const std::string& mountinfo_path) {
    DiskUsers users;
    users.mounts = mounts_of(nodes, mountinfo_path);
    for (const TreeNode& node : nodes)
        if (node.part == DiskPart::stacked) users.stacked_devices.push_back("/dev/" + node.name);
    return users;
}

bool is_number(const std::string& text) {
    return !text.empty() && text.find_first_not_of("0123456789") == std::string::npos;
}

// Other processes with an open file that `matches`.  Processes whose open
// files this process may not see are passed over.
template <typename Match>
std::vector<DiskProgram> programs_with_open(Match matches) {
    std::vector<DiskProgram> programs;
    long self = static_cast<long>(::getpid());
    for (const std::string& pid : folder_entries("/proc")) {
        if (!is_number(pid) || std::stol(pid) == self) continue;
        std::string fd_folder = "/proc/" + pid + "/fd";
        for (const std::string& fd : folder_entries(fd_folder)) {
            struct stat st {};
            if (::stat((fd_folder + "/" + fd).c_str(), &st) != 0 || !matches(st)) continue;
            programs.push_back({std::stol(pid), first_line("/proc/" + pid + "/comm"), {}});
            break;
        }
    }
    return programs;
}

}  // namespace

DiskUsers find_block_device_users(unsigned major, unsigned minor, const std::string& sys_root,
                                  const std::string& mountinfo_path) {
    return users_in_tree(block_device_tree(major, minor, sys_root), mountinfo_path);
}

bool has_lasting_users(const std::string& path) {
    struct stat disk {};
    if (::stat(path.c_str(), &disk) != 0 || !S_ISBLK(disk.st_mode)) return false;
    DiskUsers users = users_in_tree(block_device_tree(::major(disk.st_rdev), ::minor(disk.st_rdev), "/sys"),
                                    "/proc/self/mountinfo");
    return !users.mounts.empty() || !users.stacked_devices.empty();
}

DiskUsers find_disk_users(const std::string& drive_name) {
    auto location = resolve_drive(drive_name);
    return location ? find_disk_users(*location) : DiskUsers{};
}

DiskUsers find_disk_users(const DriveLocation& drive) {
    const DriveLocation* location = &drive;
    struct stat disk {};
    if (::stat(location->path.c_str(), &disk) != 0) return {};
    if (!S_ISBLK(disk.st_mode)) {
        DiskUsers users;
        users.programs = programs_with_open([&](const struct stat& st) {
            return S_ISREG(st.st_mode) && st.st_dev == disk.st_dev && st.st_ino == disk.st_ino;
        });
        return users;
    }
    std::vector<TreeNode> nodes = block_device_tree(::major(disk.st_rdev), ::minor(disk.st_rdev), "/sys");
    DiskUsers users = users_in_tree(nodes, "/proc/self/mountinfo");
    std::set<dev_t> devices = {disk.st_rdev};
    for (const TreeNode& node : nodes) devices.insert(device_number(node.dev));
    users.programs = programs_with_open(
        [&](const struct stat& st) { return S_ISBLK(st.st_mode) && devices.count(st.st_rdev) > 0; });
    return users;
}

}  // namespace platform
