// The backup made before the install's first write: every byte in front of
// the iPod's data partition (sector zero, the gap, the firmware partition and
// whatever lies between it and the data partition), with a manifest, in a new
// folder of the invoking user's: $XDG_DATA_HOME/quorbel/backups/<UTC time>.
// `skarpel DISK --restore FOLDER` puts it back.
#pragma once

#include <string>

#include "installer/device_io.h"
#include "installer/engine_internal.h"

namespace installer {

// Copies the system area of the held drive into a new backup folder, reads
// the copy back and checks it, and writes the manifest.  On success the
// folder is in session.backup_folder and its line is on standard output; on
// failure nothing of the backup is left and the reason says why.
Outcome BackUpSystemArea(InstallSession& session, LockedDrive& drive, const std::string& devicePath);

}  // namespace installer
