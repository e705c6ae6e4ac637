// The backup made before the install's first write: every byte in front of
// the iPod's data partition (sector zero, the gap, the firmware partition and
// whatever lies between it and the data partition), with a manifest, in a new
// folder of the invoking user's: $XDG_DATA_HOME/quorbel/backups/<UTC time>.
// `skarpel DISK --restore FOLDER` puts it back.  The step itself,
// BackUpSystemArea, is among the install's steps (install_steps.h); what
// stays of the backups over time is backup_retention.h's.
#pragma once

#include <string>

#include "platform/user_folders.h"

namespace installer {

// The folder of the backups, under the user's data folder.
inline constexpr char kBackupsRelative[] = "quorbel/backups";
// A backup is written under this name in front of its time and takes its
// final name only once it is whole and checked.  The leading dot keeps it
// out of listings; the name never passes for a finished backup.
inline constexpr char kUnfinishedPrefix[] = ".unfinished-";

// Removes a backup folder's own files and the folder `name` of `backups`
// (closing `folder`): a folder holding anything else stays, as the program
// never removes what it did not make.
void RemoveBackupFolder(const platform::UserFolder& backups, platform::UserFolder& folder, const std::string& name);

}  // namespace installer
