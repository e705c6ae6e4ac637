// Who is using a disk: what a program tells the user when the disk's
// exclusive lock is refused.
//
// Three kinds of user hold a disk: a mounted file system (on the disk itself,
// on one of its partitions, or on a device built on top of either, such as a
// device-mapper target), such a device that is set up but not mounted, and
// another program that has the disk or one of its partitions open.  The
// lookup only reads what the system publishes (the block-device tree, the
// mount table, the open files of processes); it changes nothing.  What it
// cannot see (a mount in another mount namespace, a process of another user
// without the right to look) is simply not listed.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "platform/drive_table.h"

namespace platform {

enum class DiskPart {
    whole_disk,  // the disk itself
    partition,   // one of its partitions, e.g. "/dev/sdc2"
    stacked,     // a device built on the disk or a partition, e.g. "/dev/dm-0"
};

struct DiskMount {
    std::string device;       // "/dev/<kernel name>"
    DiskPart part;
    std::string mount_point;  // as the mount table gives it, escapes undone
};

struct DiskProgram {
    long pid;
    std::string name;  // the program's name as the system shows it ("comm")
    std::string user;  // the user it runs as, where it is told (a disk's claim)
};

struct DiskUsers {
    std::vector<DiskMount> mounts;
    std::vector<std::string> stacked_devices;  // every device built on the disk, mounted or not
    std::vector<DiskProgram> programs;         // other processes with the disk or a part of it open
};

// The users of the disk a drive name stands for (drive_table.h).  A disk
// image file can only have programs; a name that resolves to nothing has no
// users.  This process is never listed.
DiskUsers find_disk_users(const std::string& drive_name);
DiskUsers find_disk_users(const DriveLocation& drive);

// True when the block device at `path` has a user that stays until the user
// of the machine acts: a mounted file system on it, or a device built on it.
// Such a user is worth no wait.  An image file has none.
bool has_lasting_users(const std::string& path);

// What holds the disk and what to do about it, one sentence per user, as
// "Partition /dev/sdc2 of this disk is mounted at /media/IPOD: unmount it and
// try again" (no full stop).  Mounts are told first, as the usual case; when
// there are none, the devices built on the disk; when there are none of those
// either, the programs that have it open, or a sentence that names none.
std::vector<std::string> describe_disk_users(const DiskUsers& users);

// The line, with its line end, that says a claim's name held by a program
// that cannot write the disk (named where known) is ignored.
std::string describe_ignored_claim(const std::optional<DiskProgram>& squatter);

// The block-device part of the lookup, over a given block-device tree and
// mount table, for the block device major:minor.  Programs are not looked up.
// find_disk_users passes "/sys" and "/proc/self/mountinfo"; tests pass a
// tree of their own where the system cannot build the case.
DiskUsers find_block_device_users(unsigned major, unsigned minor, const std::string& sys_root,
                                  const std::string& mountinfo_path);

}  // namespace platform
