// The engine's state for one install, in one object: the iPod that discovery
// found, the temporary files, the sector zero that was prepared and checked,
// what the install has written to the iPod so far, and why the last step
// failed.  The window holds one session and hands it to every step.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "installer/install_failure.h"
#include "platform/disk_claim.h"
#include "platform/drive_table.h"
#include "platform/temp_folder.h"

namespace installer {

class LockedFile;
class PayloadSet;

// The payloads the engine writes to files, by the numbers the window's
// design gives them.
enum class PayloadKind { patcher = 0, loader = 2, sector_zero_template = 5 };

// The iPod as discovery found it, resolved once: the disk the platform opens,
// its `name` the device path every message calls it by (the disk's path on
// Linux, "\\.\PHYSICALDRIVEn" on Windows), and its number in the drive
// table, from which the patching tool's argument is made.  Every step takes
// this value; none looks the drive up again.
struct IpodDrive : platform::DriveLocation {
    int number = -1;
};

// The sector zero PrepareSectorZero built for a drive, and the one the drive
// held before, both 2048 bytes.
struct PreparedSector {
    IpodDrive drive;
    std::vector<uint8_t> bytes;
    std::vector<uint8_t> previous;
};

// The window framework's services that the engine uses, as a seam: the window
// plugs in the real ones, tests plug in counters.
struct EngineServices {
    std::function<void()> process_messages;    // handle every pending window message
    std::function<std::string()> exe_name;     // full path of the running program
    // How far a long transfer has come: `done` of `total` units of its work
    // (the install sequence passes it on to whoever watches the install).
    std::function<void(uint64_t done, uint64_t total)> progress;
    // Whether whoever watches asked the install to stop (StopRequested), and
    // the word before its first write to the iPod (BeginWriting): false
    // when it did ask, else from then on it no longer may.
    std::function<bool()> stop_requested;
    std::function<bool()> begin_writing;
};

// Room for a temporary file's name, its terminator included.
constexpr size_t kTempNameSize = 500;

struct InstallSession {
    // The iPod found by FindIpod; the install sequence hands it to every step.
    std::optional<IpodDrive> drive;
    // Why FindIpod found no iPod, when it knows more than that.
    std::string not_found_reason;

    // The temporary files, all inside one private folder made for this run
    // (empty until MakeTempFileNames has made them).  The tool's name ends in
    // ".exe" and the batch file's in ".bat", on every system.
    char PatcherPath[kTempNameSize] = {};
    char LoaderPath[kTempNameSize] = {};
    char TemplatePath[kTempNameSize] = {};
    char BackupPath[kTempNameSize] = {};
    char BatchPath[kTempNameSize] = {};
    // The private folder of the temporary files, and the folder it was when
    // it was made; empty before MakeTempFileNames and after DeleteTempFiles.
    std::string temp_folder;
    std::optional<platform::FolderIdentity> temp_folder_identity;

    std::optional<PreparedSector> prepared;

    // The payload set the install writes in place of the carried boot loader
    // and root image (payload_set.h); null for the carried ones.
    std::shared_ptr<const PayloadSet> payload_set;

    // The iPod's claim while the install holds it (from before the backup's
    // first read to the end of the last check), which every run of the
    // patching tool inherits; null outside.
    const platform::DiskClaim* claim = nullptr;

    // The folder holding the backup of the iPod's system area, made before
    // the first write (empty until then), for the install log to name.
    std::string backup_folder;
    // The backup's system-area file as the backup step wrote it, kept open
    // for the final check, which compares with these very bytes whatever
    // becomes of the names on the way to it meanwhile.
    std::shared_ptr<LockedFile> backup_file;

    // What this install has put on the iPod, for the state a later failure
    // names.
    IpodState ipod;

    EngineServices services;
    // How the last step failed, and the same in words; empty after a success.
    std::optional<InstallFailure> failure;
    std::string failure_reason;
    // A request to stop was taken before the first write: the step that took
    // it ended the sequence without failing, and nothing was written.
    bool stopped = false;
};

// Entry `number` of the drive table as the iPod's drive: named by its path,
// except on Windows, where it keeps the physical drive's name.
IpodDrive IpodDriveOf(const platform::DriveLocation& entry, int number);

// Whether two drives are the same entry of the drive table, resolved alike.
bool SameDrive(const IpodDrive& a, const IpodDrive& b);

}  // namespace installer
