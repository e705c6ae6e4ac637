// Device discovery: which physical drive is the iPod.  It only reads.
#include <cerrno>
#include <cstring>

#include "installer/device_io.h"
#include "installer/install_steps.h"
#include "installer/sector_zero_layout.h"
#include "platform/raw_disk.h"

namespace {

constexpr int kDriveIndices = 27;  // drives 0 to 26
constexpr size_t kProbeSize = 2048;
constexpr char kSignature[] = "iPod";

// The first 2048 bytes carry "iPod" at byte 71, letter case and all.
bool carries_signature(platform::DiskHandle drive) {
    installer::TransferBuffer probe(kProbeSize);
    if (!probe) return false;
    if (platform::read_drive(drive, probe.data(), kProbeSize) != static_cast<int64_t>(kProbeSize)) return false;
    return std::memcmp(probe.data() + installer::kVolumeLabelOffset, kSignature, 4) == 0;
}

}  // namespace

int FindIpod() {
    for (int index = 0; index < kDriveIndices; ++index) {
        // Opened to read only, without a lock: others may keep using the drive.
        std::string path = installer::DevicePathOf(std::to_string(index));
        platform::DiskHandle drive = platform::open_drive(path, platform::DiskAccess::read_only);
        if (drive == platform::kInvalidDiskHandle) {
            if (platform::last_error() == ENOENT) break;  // no such drive: the numbering ends here
            continue;                                     // refused: try the next one
        }
        bool found = carries_signature(drive);
        platform::close_drive(drive);
        if (found) return index;
    }
    return -1;
}
