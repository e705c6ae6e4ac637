// What a program tells the user about the users of a disk, on every system.
#include "platform/disk_users.h"

namespace platform {

// Reports only the first group that has something to say: mounts, then stacked devices, then
// programs. A disk with one mount and two programs yields just the mount's sentence. The list
// returned is never empty.
std::vector<std::string> describe_disk_users(const DiskUsers& users) {
    std::vector<std::string> sentences;
    for (const DiskMount& mount : users.mounts) {
        if (mount.part == DiskPart::whole_disk)
            sentences.push_back("This disk is mounted at " + mount.mount_point);
        else if (mount.part == DiskPart::partition)
            sentences.push_back("Partition " + mount.device + " of this disk is mounted at " + mount.mount_point);
        else
            sentences.push_back("Device " + mount.device + ", built on this disk, is mounted at " + mount.mount_point);
        // Finishes whichever sentence was just added, as in "This disk is mounted at /mnt: unmount
        // it and try again".
        sentences.back() += ": unmount it and try again";
    }
    if (!sentences.empty()) return sentences;
    for (const std::string& device : users.stacked_devices)
        sentences.push_back("Device " + device + " is built on this disk: remove it and try again");
    if (!sentences.empty()) return sentences;
    for (const DiskProgram& program : users.programs)
        sentences.push_back("Another program (" + program.name + ", process " + std::to_string(program.pid) +
                            (program.user.empty() ? "" : ", user " + program.user) +
                            ") is using this disk: close it and try again");
    // Reached when no user of the disk was identified, so the caller still has a sentence to show.
    if (sentences.empty()) sentences.push_back("Another program is using this disk: close it and try again");
    return sentences;
}

// With a known program the text includes, for example, " (name, process 42, user ann)", leaving
// out the user when that is empty. Without one, who adds nothing. The line ends with its own
// newline.
std::string describe_ignored_claim(const std::optional<DiskProgram>& squatter) {
    std::string who;
    if (squatter)
        who = " (" + squatter->name + ", process " + std::to_string(squatter->pid) +
              (squatter->user.empty() ? "" : ", user " + squatter->user) + ")";
    return "[INFO] The claim on this disk held by a program that cannot write it" + who + " is ignored.\n";
}

}  // namespace platform
