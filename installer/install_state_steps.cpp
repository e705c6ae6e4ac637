// The two steps built on the reading of the iPod (install_state.h): before
// sector zero changes, an image move an earlier run left unfinished is
// finished by the patching tool; after the root image, the whole result is
// read back and compared with what the install wrote and what the backup
// holds.
#include <cstdio>
#include <cstring>
#include <vector>

#include "formats/sector_zero.h"
#include "formats/system_area_manifest.h"
#include "installer/device_io.h"
#include "installer/engine_internal.h"
#include "installer/install_state.h"
#include "installer/install_steps.h"
#include "platform/user_folders.h"

namespace installer {

using namespace formats::sector_zero;  // the iPod's sector zero and the installed layout
namespace {

constexpr uint64_t kSector = kIpodSectorSize;

Outcome unfinished_move_on(const IpodDrive& ipod, bool& unfinished) {
    LockedDrive drive;
    if (Outcome why = drive.open(ipod, platform::DiskAccess::read_only); !why.empty()) return why;
    TransferBuffer sector(kSector);
    if (!sector || !drive.read_at(0, sector.data(), kSector))
        return "cannot read the sector zero of " + ipod.name + ": " + SystemReason();
    return FindUnfinishedMove(drive, sector.data(), unfinished);
}

// Partition 0 is shortened by the new sector zero; the record of a move lies
// in its present last sector, where nothing would look for it afterwards.
// So such a move is finished first, by the tool, before anything else is
// written.  Whatever the tool changed, the checks are then made again.
Outcome finish_image_move(InstallSession& session, const IpodDrive& ipod, bool& checked_again) {
    checked_again = false;
    bool unfinished = false;
    if (Outcome why = unfinished_move_on(ipod, unfinished); !why.empty()) return why;
    if (!unfinished) return {};
    const std::string disk = SkarpelDiskName(session);
    const std::string what_to_run = "nothing was written by the installer: run \"skarpel " + disk +
                                    " --finish-move\", then the installer again";
    if (!BeginWriting(session)) return {};
    std::printf("quorbel-installer: an image move an earlier run left unfinished on %s is finished first\n",
                disk.c_str());
    std::fflush(stdout);
    bool succeeded = false;
    std::string words;
    if (Outcome why = RunToolAction(session, ipod, {"--finish-move"}, succeeded, words); !why.empty())
        return "an image move an earlier run left unfinished on " + disk + " cannot be finished: " + why + "; " +
               what_to_run;
    if (!succeeded)
        return "an image move an earlier run left unfinished on " + disk + " could not be finished by the patching "
               "tool " + words + "; " + what_to_run;
    // The tool follows a record only when it describes exactly the move this
    // directory makes; one it leaves alone describes no move it could ever
    // finish, and lies, once sector zero is new, in the Linux partition that
    // the root image overwrites.
    if (Outcome why = unfinished_move_on(ipod, unfinished); !why.empty()) return why;
    if (unfinished)
        std::printf("quorbel-installer: the record in the firmware partition's last sector of %s is not of a move "
                    "the patching tool can finish; it was left alone\n",
                    disk.c_str());
    checked_again = true;
    return {};
}

// What differs between the iPod and what the install wrote, else empty.
// Each part is read here once, after the install's last write to it: the
// root image's step only writes and flushes, and this is its read-back.
Outcome check_install(InstallSession& session, int kind, const IpodDrive& ipod) {
    if (!session.prepared || !SameDrive(session.prepared->drive, ipod))
        return "the sector zero this install wrote is not known";
    if (session.backup_folder.empty() || !session.backup_file)
        return "there is no backup to compare the firmware images with";
    const std::string& devicePath = ipod.name;
    LockedDrive drive;
    if (Outcome why = drive.open(ipod, platform::DiskAccess::read_only); !why.empty()) return why;
    TransferBuffer sector(kSector);
    if (!sector || !drive.read_at(0, sector.data(), kSector))
        return "cannot read the sector zero of " + devicePath + ": " + SystemReason();
    if (std::memcmp(sector.data(), session.prepared->bytes.data(), kSector) != 0)
        return "sector zero of " + devicePath + " is not the one this install wrote";
    FirmwareDirectory directory;
    if (Outcome why = ReadFirmwareDirectory(drive, kFirmwareFirstSector * kSector, directory); !why.empty())
        return why;
    IpodReading::Loader loader = IpodReading::Loader::none;
    uint64_t loader_bytes = 0;
    if (Outcome why = ReadLoader(drive, directory, InstallLoader(session), loader, loader_bytes); !why.empty())
        return why;
    if (loader != IpodReading::Loader::ours)
        return "entry 0 of the firmware directory of " + devicePath + " does not hold " +
               (session.payload_set ? "the payload set's boot loader" : "the boot loader this installer carries") +
               " (" + (loader == IpodReading::Loader::none ? std::string("it holds none")
                                                                            : WithCommas(loader_bytes) + " bytes of another one") + ")";
    if (Outcome why = CompareImagesWithBackup(drive, directory, *session.backup_file,
                                              session.backup_folder + platform::kFolderSeparator +
                                                  formats::kSystemAreaFileName);
        !why.empty())
        return "in the firmware partition of " + devicePath + ", " + why + " in " + session.backup_folder;
    // The longest read of the install's end: the window is served and told
    // how far it has come after each piece.
    const auto progress = [&session](uint64_t done, uint64_t total) {
        PumpMessages(session);
        ReportProgress(session, done, total);
    };
    uint64_t matching = 0, length = 0;
    RootImageSource image;
    if (Outcome why = LocateRootImage(session, kind, image); !why.empty()) return why;
    if (Outcome why = CompareLinuxPartition(drive, image, matching, length, progress); !why.empty()) return why;
    if (matching != length)
        return "the Linux partition of " + devicePath + " does not hold the root image (it differs at byte " +
               WithCommas(kLinuxPartitionOffset + matching) + " of the disk)";
    return {};
}

}  // namespace

}  // namespace installer

using namespace installer;

int FinishImageMove(InstallSession& session, const IpodDrive& ipod) {
    ClearFailure(session);
    bool checked_again = false;
    const Outcome why = finish_image_move(session, ipod, checked_again);
    if (session.stopped) return 0;
    if (!why.empty() || !checked_again) return Report(session, InstallStep::FinishImageMove, why);
    return PrepareSectorZero(session, ipod);
}

int CheckInstall(InstallSession& session, int kind, const IpodDrive& ipod) {
    ClearFailure(session);
    const Outcome why = check_install(session, kind, ipod);
    if (why.empty()) {
        using Linux = IpodState::LinuxPartition;
        if (session.ipod.linux_partition == Linux::written) session.ipod.linux_partition = Linux::root_image;
        return Report(session, std::nullopt);
    }
    InstallFailure failure = FailureOf(session, InstallStep::CheckInstall, "the final check found that " + why);
    if (failure.kind == FailureKind::refused) failure.kind = FailureKind::read_back;
    return Report(session, failure);
}
