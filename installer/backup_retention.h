// What stays of the backups of the iPod's system area: of each iPod its
// first backup and its newest three, pruned after a successful install.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "formats/system_area_manifest.h"
#include "installer/install_session.h"
#include "platform/user_folders.h"

namespace installer {

// A whole backup under its final name: its manifest reads whole and its
// file has the length the manifest names.
struct WholeBackup {
    std::string name;  // its folder's name
    formats::SystemAreaManifest manifest;
    uint64_t bytes = 0;  // what its two files hold
};
// The whole backups in the backup folder, oldest first (the names sort by
// time); folders under unfinished names and anything else are passed over.
std::vector<WholeBackup> WholeBackups(const platform::UserFolder& backups, const platform::InvokingUser& user);

// A whole backup as pruning sees it: its folder's name (the UTC time it was
// made, "-02" ... for a second one within the second) and the iPod it is of
// (formats::ipod_identity of its manifest).
struct KeptBackup {
    std::string name;
    std::string ipod;
};

// Which backups pruning removes: of each iPod its first backup (the iPod as
// it came) and its newest three stay, the others go.  They are taken in the
// order they were made: those that were there before by their names, and
// `made_now`, the name of this install's backup (empty for none), after all
// of them whatever the names say (a clock that was set ahead names folders
// in the future).  So this install's backup, which it gave as the way to undo
// it, is never removed, nor the iPod's first, nor an iPod's only backup.
// The names of those to remove, in name order.
std::vector<std::string> BackupsToRemove(const std::vector<KeptBackup>& backups, const std::string& made_now);

// After a successful install: removes the backups pruning lets go (only
// whole ones under their final names are counted; anything else in the
// folder is left alone), then says on standard output what was removed and
// how much space the backups use.  Gives the lines it said, for the log.
std::vector<std::string> PruneBackups(const InstallSession& session);

}  // namespace installer
