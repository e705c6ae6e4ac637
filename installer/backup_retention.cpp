// Which backups stay: after a successful install, the backups of the
// iPod's system area that it no longer needs are removed.
#include "installer/backup_retention.h"

#include <algorithm>
#include <cstdio>
#include <map>
#include <set>

#include "formats/system_area_manifest.h"
#include "installer/system_area_backup.h"
#include "platform/user_folders.h"

namespace installer {
namespace {

// The manifest of a backup folder, when it reads whole and its file has the
// length it names.
bool read_finished(const platform::UserFolder& folder, formats::SystemAreaManifest& manifest) {
    std::string text;
    return platform::read_user_file(folder, formats::kManifestFileName, formats::kManifestMaxBytes, text) &&
           formats::parse_manifest(text, manifest).empty() &&
           platform::user_file_size(folder, formats::kSystemAreaFileName) == static_cast<int64_t>(manifest.file_bytes);
}

// Takes a finished backup away: first under the unfinished name, so that a
// run killed halfway leaves what the next run removes, never a broken
// backup under a final name.
bool remove_finished(const platform::UserFolder& backups, const platform::InvokingUser& user,
                     const std::string& name) {
    platform::UserFolder folder = platform::open_user_subfolder(backups, user, name);
    if (!folder || !platform::try_lock_user_folder(folder)) {
        platform::close_user_folder(folder);
        return false;
    }
    const std::string doomed = kUnfinishedPrefix + name;
    if (!platform::rename_user_entry(backups, name, doomed)) {
        platform::close_user_folder(folder);
        return false;
    }
    RemoveBackupFolder(backups, folder, doomed);
    return true;
}

std::string in_mib(uint64_t bytes) {
    const uint64_t tenths = (bytes * 10 + (1u << 19)) >> 20;
    return std::to_string(tenths / 10) + "." + std::to_string(tenths % 10) + " MiB";
}

}  // namespace

std::vector<WholeBackup> WholeBackups(const platform::UserFolder& backups, const platform::InvokingUser& user) {
    std::vector<std::string> names = platform::list_user_folder(backups);
    std::sort(names.begin(), names.end());
    std::vector<WholeBackup> found;
    for (const std::string& name : names) {
        if (name.empty() || name[0] == '.') continue;
        platform::UserFolder folder = platform::open_user_subfolder(backups, user, name);
        formats::SystemAreaManifest manifest;
        if (folder && read_finished(folder, manifest)) {
            const int64_t manifest_bytes = platform::user_file_size(folder, formats::kManifestFileName);
            found.push_back({name, manifest,
                             manifest.file_bytes + static_cast<uint64_t>(std::max<int64_t>(manifest_bytes, 0))});
        }
        platform::close_user_folder(folder);
    }
    return found;
}

std::vector<std::string> BackupsToRemove(const std::vector<KeptBackup>& backups, const std::string& made_now) {
    constexpr size_t kNewestKept = 3;
    // Each iPod's backups in the order they were made: by name, this
    // install's last.
    std::map<std::string, std::vector<std::string>> by_ipod;
    std::vector<KeptBackup> sorted = backups;
    std::sort(sorted.begin(), sorted.end(), [](const KeptBackup& a, const KeptBackup& b) { return a.name < b.name; });
    std::stable_partition(sorted.begin(), sorted.end(),
                          [&](const KeptBackup& backup) { return made_now.empty() || backup.name != made_now; });
    for (const KeptBackup& backup : sorted) by_ipod[backup.ipod].push_back(backup.name);
    std::vector<std::string> doomed;
    for (const auto& [ipod, names] : by_ipod)
        for (size_t place = 1; place + kNewestKept < names.size(); ++place) doomed.push_back(names[place]);
    std::sort(doomed.begin(), doomed.end());
    return doomed;
}

std::vector<std::string> PruneBackups(const InstallSession& session) {
    std::vector<std::string> said;
    if (session.backup_folder.empty()) return said;
    const platform::InvokingUser user = platform::invoking_user();
    platform::UserFolder backups = platform::open_user_folder(user, platform::UserBase::data, kBackupsRelative);
    if (!backups) return said;
    const std::vector<WholeBackup> found = WholeBackups(backups, user);
    std::vector<KeptBackup> named;
    for (const WholeBackup& backup : found) named.push_back({backup.name, formats::ipod_identity(backup.manifest)});
    // This install's backup by its name in the folder it was made in; a
    // folder of another name (the data home changed meanwhile) holds none.
    std::string made_now;
    const std::string prefix = backups.path + platform::kFolderSeparator;
    if (session.backup_folder.rfind(prefix, 0) == 0) made_now = session.backup_folder.substr(prefix.size());
    std::set<std::string> removed;
    for (const std::string& name : BackupsToRemove(named, made_now)) {
        const std::string path = prefix + name;
        if (remove_finished(backups, user, name)) {
            removed.insert(name);
            said.push_back("Old backup removed (the iPod's first and newest three are kept): " + path);
        } else {
            said.push_back("Old backup could not be removed: " + path);
        }
    }
    uint64_t kept_bytes = 0;
    size_t kept = 0;
    for (const WholeBackup& backup : found)
        if (!removed.count(backup.name)) kept_bytes += backup.bytes, ++kept;
    said.push_back("The backups in " + backups.path + " use " + in_mib(kept_bytes) + " (" + std::to_string(kept) +
                   (kept == 1 ? " backup)" : " backups)"));
    platform::close_user_folder(backups);
    for (const std::string& line : said) std::printf("%s\n", line.c_str());
    std::fflush(stdout);
    return said;
}

}  // namespace installer
