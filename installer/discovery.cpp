// Device discovery: which physical drive is the iPod.  It only reads.
//
// The drive table is read once; the iPod's entry is kept in the install
// session as the disk every later step opens.  When no iPod is found,
// discovery keeps the reason it can give: an iPod formatted for the Mac, or
// disks this user may not open.
#include <cerrno>
#include <cstring>

#include "installer/device_io.h"
#include "installer/engine_internal.h"
#include "installer/install_steps.h"
#include "formats/sector_zero.h"
#include "platform/process_info.h"
#include "platform/raw_disk.h"

namespace installer {

using namespace formats::sector_zero;  // the iPod's sector zero and the installed layout
namespace {

constexpr int kDriveIndices = platform::kInstallerDrives;
constexpr size_t kProbeSize = 2048;
constexpr char kSignature[] = "iPod";
// An Apple partition map's first entries, enough to find the firmware
// partition among them.
constexpr size_t kMapProbeSize = 32768;

// "ER" at the start and, among the map's entries ("PM", counted from block
// 1), one whose type is "Apple_MDFW": the iPod's firmware partition on a disk
// formatted for the Mac.
bool is_mac_ipod(const uint8_t* bytes, size_t size) {
    if (!formats::apm::is_driver_map(bytes)) return false;
    formats::apm::MapWalk walk(bytes);
    if (walk.block_bytes() == 0) return false;
    while (walk.more() && walk.position() + walk.block_bytes() <= size) {
        const uint8_t* entry = bytes + walk.position();
        if (!walk.take(entry)) break;
        if (formats::apm::type_name_is(entry, "Apple_MDFW")) return true;
    }
    return false;
}

enum class Probe { ipod, mac_ipod, other };

// The first sector decides; only a disk that starts like an Apple partition
// map is read further, to look through its map.
Probe probe(platform::DiskHandle drive) {
    TransferBuffer bytes(kMapProbeSize);
    if (!bytes) return Probe::other;
    if (platform::read_drive(drive, bytes.data(), kProbeSize) != static_cast<int64_t>(kProbeSize)) return Probe::other;
    // The first 2048 bytes carry "iPod" at byte 71, letter case and all.
    if (std::memcmp(bytes.data() + kVolumeLabelOffset, kSignature, 4) == 0) return Probe::ipod;
    if (bytes.data()[0] != 'E' || bytes.data()[1] != 'R') return Probe::other;
    if (!platform::seek_drive(drive, 0)) return Probe::other;
    const int64_t got = platform::read_drive(drive, bytes.data(), kMapProbeSize);
    if (got < static_cast<int64_t>(kProbeSize)) return Probe::other;
    return is_mac_ipod(bytes.data(), static_cast<size_t>(got)) ? Probe::mac_ipod : Probe::other;
}

std::string mac_ipod_reason(const std::string& name) {
    return "the iPod on " + name + " is formatted for the Mac (it has an Apple partition map); this installer "
           "needs an iPod formatted for Windows: restore it for Windows with the vendor's restore tool first "
           "(restoring erases its music)";
}

// Without the system's disk service only root may open the disks; with it,
// the service says why it did not open them.  Run as root already, the
// system's reason is all there is to say.
std::string permission_reason(int error, const std::string& service_problem) {
    const std::string refused = "the disks could not be opened (" + platform::error_words(error) + ")";
    if (!service_problem.empty()) return refused + ": " + service_problem;
    if (platform::running_with_disk_rights()) return refused;
    return refused + ": quorbel-installer needs to run as " + platform::kDiskRightsHolder +
           " to find and change the iPod";
}

}  // namespace
}  // namespace installer

int FindIpod(installer::InstallSession& session) {
    using namespace installer;
    session.drive.reset();
    session.not_found_reason.clear();
    const auto table = platform::drive_table();
    std::string mac_ipod;
    int refused_error = 0;
    std::string service_problem;
    for (int index = 0; index < kDriveIndices; ++index) {
        // A gap in the table, or a drive that does not exist, ends the numbering.
        if (static_cast<size_t>(index) >= table.size() || !table[index]) break;
        const IpodDrive drive = IpodDriveOf(*table[index], index);
        // Opened to read only, without a lock: others may keep using the drive.
        platform::DriveRefusal refusal;
        platform::DiskHandle handle = platform::open_drive(drive, platform::DiskAccess::read_only, &refusal);
        if (handle == platform::kInvalidDiskHandle) {
            const int error = refusal.error;
            if (error == ENOENT) break;
            if (error == EACCES || error == EPERM) refused_error = error;
            if (service_problem.empty()) service_problem = refusal.service_words;
            continue;  // refused: try the next one
        }
        const Probe found = probe(handle);
        platform::close_drive(handle);
        if (found == Probe::ipod) {
            session.drive = drive;
            return index;
        }
        if (found == Probe::mac_ipod && mac_ipod.empty()) mac_ipod = drive.name;
    }
    if (!mac_ipod.empty())
        session.not_found_reason = mac_ipod_reason(mac_ipod);
    else if (refused_error != 0)
        session.not_found_reason = permission_reason(refused_error, service_problem);
    return -1;
}

const std::string& IpodNotFoundReason(const installer::InstallSession& session) { return session.not_found_reason; }
