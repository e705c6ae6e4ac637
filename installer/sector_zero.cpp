// The iPod's new sector zero: the template with the iPod's own data-partition
// start and length spliced in, made only after every check that can refuse
// the install has passed.  Nothing here writes to the iPod.
#include <cstring>
#include <optional>
#include <vector>

#include "installer/appended_images.h"
#include "installer/build_config.h"
#include "installer/device_io.h"
#include "installer/engine_internal.h"
#include "installer/install_checks.h"
#include "installer/install_steps.h"
#include "installer/payload_set.h"
#include "installer/payloads.h"
#include "formats/sector_zero.h"
#include "platform/drive_kind.h"

namespace installer {

using namespace formats::sector_zero;  // the iPod's sector zero and the installed layout
namespace {

constexpr size_t kSector = kIpodSectorSize;

// The stand-in boot loader is not ARM code: an iPod given it no longer
// starts, so such a build touches nothing but image files and loop devices.
Outcome check_loader_fits_disk(const platform::DriveLocation& drive) {
    // An entry that cannot be opened at all is refused by its open, in its own words.
    if (!LoaderIsStandIn || drive.refusal != 0 || platform::drive_kind(drive) != platform::DriveKind::other_disk)
        return {};
    return "this installer carries a stand-in for the ARM boot loader, which is not ARM code, so it installs only "
           "onto disk image files and loop devices, and " + drive.name +
           (drive.name == drive.path ? "" : " (" + drive.path + ")") + " is neither; "
           "give a payload set with a real boot loader (--payloads DIR), or build the installer with "
           "-DQUORBEL_BOOTLOADER_BIN=<the real boot loader>, to install onto an iPod";
}

// The backup must hold exactly the 2048 bytes read from the device.
Outcome read_backup(const InstallSession& session, std::vector<uint8_t>& backup) {
    LockedFile file;
    backup.assign(kSector + 1, 0);
    if (!file.open(session.BackupPath, platform::FileMode::read))
        return std::string("cannot open the backup ") + session.BackupPath + ": " + SystemReason();
    const int64_t got = platform::read_file(file.handle(), backup.data(), backup.size());
    if (got < 0) return std::string("cannot read the backup ") + session.BackupPath + ": " + SystemReason();
    if (got != static_cast<int64_t>(kSector))
        return "the backup of the iPod's sector zero holds " + std::to_string(got) + " bytes, not 2048";
    backup.resize(kSector);
    return {};
}

// Eight bytes from the backup at 470 to the template at 470: the device's own
// entry-2 start and count.  Both ends must move all eight.
Outcome splice(const InstallSession& session, std::vector<uint8_t>& sector) {
    uint8_t position[kSpliceLength];
    LockedFile backup;
    if (!backup.open(session.BackupPath, platform::FileMode::read) ||
        !backup.read_at(kSpliceOffset, position, kSpliceLength))
        return std::string("cannot read the data partition's position from ") + session.BackupPath + ": " +
               SystemReason();
    LockedFile target;
    if (!target.open(session.TemplatePath, platform::FileMode::read_write) ||
        !target.write_at(kSpliceOffset, position, kSpliceLength))
        return std::string("cannot splice the data partition's position into ") + session.TemplatePath + ": " +
               SystemReason();
    sector.assign(kSector, 0);
    if (!target.read_at(0, sector.data(), kSector))
        return std::string("cannot read back ") + session.TemplatePath + ": " + SystemReason();
    return {};
}

// The sector the template and the backup must make, to compare with the file.
std::vector<uint8_t> expected_sector(const std::vector<uint8_t>& backup) {
    const PayloadBytes payload = TemplatePayload();
    std::vector<uint8_t> sector(payload.data, payload.data + payload.size);
    std::memcpy(sector.data() + kSpliceOffset, backup.data() + kSpliceOffset, kSpliceLength);
    return sector;
}

Outcome prepare(InstallSession& session, const IpodDrive& ipod) {
    if (!session.TemplatePath[0] || !session.BackupPath[0]) return "the temporary files have not been made";
    if (TemplatePayload().size != kSector) return "the sector-zero template carried by the installer is not 2048 bytes";
    // A payload set brings a real boot loader; its stand-in was refused at its loading.
    if (!session.payload_set)
        if (Outcome why = check_loader_fits_disk(ipod); !why.empty()) return why;
    if (Outcome why = WritePayload(session, PayloadKind::sector_zero_template); !why.empty()) return why;
    if (Outcome why = CopySectorZeroToBackup(session, ipod); !why.empty()) return why;

    std::vector<uint8_t> backup;
    if (Outcome why = read_backup(session, backup); !why.empty()) return why;
    PartitionSpan data;
    if (Outcome why = CheckPresentSectorZero(backup.data(), data); !why.empty()) return why;
    if (Outcome why = CheckDevice(ipod, data, InstallLoader(session).size); !why.empty()) return why;
    if (!session.payload_set)
        if (Outcome why = CheckAppendedImages(RunningProgramPath(session)); !why.empty()) return why;
    if (Outcome why = CheckPatcherStarts(session); !why.empty()) return why;

    std::vector<uint8_t> sector;
    if (Outcome why = splice(session, sector); !why.empty()) return why;
    if (sector != expected_sector(backup)) return std::string("the new sector zero in ") + session.TemplatePath +
                                                  " is not what was prepared";
    session.prepared = PreparedSector{ipod, std::move(sector), std::move(backup)};
    return {};
}

}  // namespace

const uint8_t* PreparedSectorZero(const InstallSession& session, const IpodDrive& ipod) {
    const std::optional<PreparedSector>& prepared = session.prepared;
    if (!prepared || !SameDrive(prepared->drive, ipod)) return nullptr;
    return prepared->bytes.data();
}

Outcome CheckSameDisk(LockedDrive& drive, const std::string& devicePath, const uint8_t* prepared) {
    TransferBuffer present(kSector);  // the drive is read past the system's cache
    if (!present || !drive.read_at(0, present.data(), kSector))
        return "cannot read the sector zero of " + devicePath + ": " + SystemReason();
    if (std::memcmp(present.data() + kSpliceOffset, prepared + kSpliceOffset, kSpliceLength) != 0)
        return devicePath + " no longer holds the data partition that was checked";
    return {};
}

}  // namespace installer

using namespace installer;

int PrepareSectorZero(InstallSession& session, const IpodDrive& ipod) {
    ClearFailure(session);
    session.prepared.reset();
    return Report(session, InstallStep::PrepareSectorZero, prepare(session, ipod));
}
