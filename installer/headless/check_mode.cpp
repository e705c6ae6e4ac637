/*
 * Reports what an iPod or a payload set holds, as printed lines and an exit status. RunCheck loads
 * the set if one is given, finds the drive, reads it under a read-only open and judges the
 * reading; that one verdict then decides the description, the way back and the status. way_back
 * prefers restoring a matching backup and otherwise puts together the steps for removal by hand.
 * WayBackAfterInstall reaches the same words from a reading it fills in itself, while
 * RunCheckPayloads needs only the set.
 */
#include "installer/headless/check_mode.h"

#include <algorithm>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "formats/sector_zero.h"
#include "formats/system_area_manifest.h"
#include "installer/backup_retention.h"
#include "installer/build_config.h"
#include "installer/device_io.h"
#include "installer/engine_internal.h"
#include "installer/install_ends.h"
#include "installer/install_log.h"
#include "installer/install_state.h"
#include "installer/install_steps.h"
#include "installer/payload_set.h"
#include "installer/system_area_backup.h"
#include "platform/block_disks.h"
#include "platform/user_folders.h"

namespace installer {
namespace {

void say(const std::string& line) { std::printf("%s\n", line.c_str()); }

// Whether a backup's manifest is of this disk, by the restore's own rule:
// size, sector size and data partition, and the serial where both know one.
bool backup_is_of(const formats::SystemAreaManifest& manifest, uint64_t disk_bytes, const IpodReading& reading,
                  const std::string& serial) {
    if (manifest.disk_bytes != disk_bytes || manifest.sector_size != 2048 ||
        manifest.data_first_sector != reading.data.first || manifest.data_sectors != reading.data.count)
        return false;
    // The serial decides only when both sides have one; if either is empty, the match rests on the
    // sizes and the data partition above.
    return manifest.disk_serial.empty() || serial.empty() || manifest.disk_serial == serial;
}

// The first whole backup of this iPod in the backup folder (the iPod as it
// came), or empty; `folder` is the backup folder either way.
std::string first_backup_of(const InstallSession& session, uint64_t disk_bytes, const IpodReading& reading,
                            std::string& folder) {
    const platform::InvokingUser user = platform::invoking_user();
    // Set before the search, since way_back names this folder to the user when no backup is found.
    folder = platform::user_base_path(user, platform::UserBase::data) + platform::kFolderSeparator + "quorbel" +
             platform::kFolderSeparator + "backups";
    std::string serial;
    // The serial stays empty when there is no drive or the system cannot describe it, and
    // backup_is_of then goes without it. It is passed through manifest_field before it is compared
    // with the one in a manifest.
    if (session.drive)
        if (std::optional<platform::BlockDiskFacts> facts = platform::describe_block_disk(session.drive->path))
            serial = formats::manifest_field(facts->serial);
    platform::UserFolder backups = platform::open_user_folder(user, platform::UserBase::data, kBackupsRelative);
    // A folder that cannot be opened counts as holding no backup.
    if (!backups) return {};
    std::string found;
    // The search ends at the first match, so which backup is offered rests on the order
    // WholeBackups lists them in. A later one may already contain parts of an install.
    for (const WholeBackup& backup : WholeBackups(backups, user)) {
        if (backup_is_of(backup.manifest, disk_bytes, reading, serial)) {
            found = backups.path + platform::kFolderSeparator + backup.name;
            break;
        }
    }
    platform::close_user_folder(backups);
    return found;
}

// Chooses in order: nothing to undo, then a restore, then removal by hand. A matching backup wins
// whatever the verdict is, even with an unfinished move.
std::string way_back(const InstallSession& session, uint64_t disk_bytes, const IpodReading& reading,
                     IpodVerdict verdict) {
    const std::string disk = SkarpelDiskName(session);
    if (verdict == IpodVerdict::as_it_came) return "none is needed: nothing of this program is on the iPod";
    std::string folder;
    const std::string backup = first_backup_of(session, disk_bytes, reading, folder);
    if (!backup.empty())
        return "\"skarpel " + disk + " --restore " + backup + "\" puts back the system area as it was before the "
               "first install (the iPod's first backup); the music is not touched";
    std::string words = "there is no backup of this iPod in " + folder + "; ";
    // Finishing the move is named before the removal, so the words give the commands in the order
    // to run them.
    if (verdict == IpodVerdict::unfinished_move)
        words += "\"skarpel " + disk + " --finish-move\" finishes the move first; then ";
    // A boot loader of another kind gets the same advice as this program's own; the other values
    // of loader are worded as nothing to remove.
    if (reading.loader == IpodReading::Loader::ours || reading.loader == IpodReading::Loader::other)
        words += "\"skarpel " + disk + " -d\" removes the boot loader from the main firmware";
    else
        words += "there is no boot loader to remove";
    // Removing the boot loader does not undo the partition table, so the user is told what
    // remains.
    if (reading.table == IpodReading::Table::installed)
        words += "; what stays is the Linux partition in the partition table and its bytes on the disk "
                 "(the music partition is not touched)";
    return words;
}

// The switch has no default, which lets a compiler warn when a verdict is added without a status.
// The return after it covers a value outside the enumeration.
int status_of(IpodVerdict verdict) {
    switch (verdict) {
        case IpodVerdict::installed: return kCheckInstalled;
        case IpodVerdict::as_it_came: return kCheckAsItCame;
        case IpodVerdict::other_payloads: return kCheckOtherPayloads;
        case IpodVerdict::partly_installed: return kCheckPartlyInstalled;
        case IpodVerdict::unfinished_move: return kCheckUnfinishedMove;
        case IpodVerdict::unknown_layout: return kCheckUnknownLayout;
    }
    return kCheckUnknownLayout;
}

// The set, read and checked; false (the reason said) when it is refused.
bool load_set(const std::string& folder, InstallSession& session) {
    // No folder is a success that leaves payload_set unset, and RunCheck then prints no line about
    // a comparison.
    if (folder.empty()) return true;
    const Outcome why = LoadPayloadSet(folder, session.payload_set);
    if (why.empty()) return true;
    std::fprintf(stderr, "quorbel-installer: %s\n", why.words().c_str());
    return false;
}

}  // namespace

// Describes a finished install by hand instead of reading the iPod again, so it is right only
// after an install that succeeded.
std::string WayBackAfterInstall(const InstallSession& session) {
    IpodReading reading;
    reading.table = IpodReading::Table::installed;
    reading.loader = IpodReading::Loader::ours;
    reading.linux_part = IpodReading::Linux::root_image;
    // backup_is_of compares the data partition's first sector and count, so without this span the
    // backup of this iPod would not be recognised.
    if (session.prepared) {
        const formats::sector_zero::DataSpan data =
            formats::sector_zero::spliced_data_span(session.prepared->previous.data());
        reading.data.first = data.first_sector;
        reading.data.count = data.sector_count;
    }
    int64_t disk_bytes = -1;
    LockedDrive drive;
    if (session.drive && drive.open(*session.drive, platform::DiskAccess::read_only).empty())
        disk_bytes = platform::drive_size(drive.handle());
    drive.close();
    // A drive that could not be opened leaves -1 here, which is raised to 0 before the cast;
    // unsigned, it would become 18446744073709551615.
    return way_back(session, static_cast<uint64_t>(std::max<int64_t>(disk_bytes, 0)), reading, IpodVerdict::installed);
}

int RunCheckPayloads(const std::string& payload_folder) {
    InstallSession session;
    if (!load_set(payload_folder, session)) return kCheckSetRefused;
    say("quorbel-installer: the payload set " + payload_folder);
    for (const std::string& line : DescribePayloadSet(*session.payload_set)) say(line);
    say("summary: a payload set the installer can install (whether its boot loader fits an iPod's firmware "
        "partition is checked on the iPod)");
    std::fflush(stdout);
    return kCheckInstalled;
}

int RunCheck(const std::string& payload_folder) {
    InstallSession session;
    // A refused set ends the check before any drive is looked for.
    if (!load_set(payload_folder, session)) return kCheckSetRefused;
    const int drive_number = FindIpod(session);
    // Both are tested because session.drive is dereferenced from here on.
    if (drive_number < 0 || !session.drive) {
        SayNotFound(session);
        return kCheckNotFound;
    }
    say("quorbel-installer: the iPod is " + DiskIdentity(*session.drive));
    if (session.payload_set) say("quorbel-installer: compared with the payload set " + payload_folder);
    // Standard output may be buffered when it goes to a file or pipe; flushing puts these lines
    // out before the reading starts and before an error line that may follow.
    std::fflush(stdout);
    LockedDrive drive;
    IpodReading reading;
    Outcome why = drive.open(*session.drive, platform::DiskAccess::read_only);
    int64_t disk_bytes = -1;
    // The open and the reading share one reason, so the drive is closed on either path before a
    // failure is reported, and nothing is judged from a partial reading.
    if (why.empty()) {
        disk_bytes = platform::drive_size(drive.handle());
        why = ReadIpod(drive, session, UseJapanese ? 1 : 0, reading);
    }
    drive.close();
    if (!why.empty()) {
        std::fprintf(stderr, "quorbel-installer: the iPod cannot be read: %s\n", why.words().c_str());
        return kCheckUnreadable;
    }
    const IpodVerdict verdict = Judge(reading);
    for (const std::string& line : DescribeReading(reading, verdict, SkarpelDiskName(session))) say(line);
    say("way back: " + way_back(session, static_cast<uint64_t>(disk_bytes), reading, verdict));
    std::fflush(stdout);
    // The status comes from the same verdict as the printed lines, so a script and a reader get
    // the same answer.
    return status_of(verdict);
}

}  // namespace installer
