// The backup made before the install's first write: every byte in front of
// the iPod's data partition (sector zero, the gap, the firmware partition and
// whatever lies between it and the data partition), with a manifest, in a new
// folder of the invoking user's: $XDG_DATA_HOME/quorbel/backups/<UTC time>.
// `skarpel DISK --restore FOLDER` puts it back.
#pragma once

#include <string>
#include <vector>

#include "installer/device_io.h"
#include "installer/engine_internal.h"

namespace installer {

// Copies the system area of the held drive into a new backup folder, reads
// the copy back and checks it, and writes the manifest.  On success the
// folder is in session.backup_folder and its line is on standard output; on
// failure nothing of the backup is left and the reason says why.
Outcome BackUpSystemArea(InstallSession& session, LockedDrive& drive, const std::string& devicePath);

// Which backups pruning removes, given the iPod each belongs to, oldest
// first: of each iPod its first backup (the iPod as it came) and its newest
// three stay, the others go.  The indexes of those to remove, ascending.
std::vector<size_t> BackupsToRemove(const std::vector<std::string>& ipod_of_each);

// After a successful install: removes the backups pruning lets go (only
// whole ones under their final names are counted; anything else in the
// folder is left alone), then says on standard output what was removed and
// how much space the backups use.  Gives the lines it said, for the log.
std::vector<std::string> PruneBackups(const InstallSession& session);

}  // namespace installer
