// The device scan: which of the first 26 drives is an iPod.  A drive counts
// when it opens and locks, carries the iPod's partition table, has a firmware
// partition first, and its firmware directory names a known model.
#include <cerrno>
#include <cstdio>
#include <optional>
#include <vector>

#include "patcher/firmware_directory.h"
#include "patcher/partition_table.h"
#include "patcher/scan.h"


namespace {

constexpr int kDrivesScanned = platform::kSkarpelScannedDrives;

// Drive n of the table read once at the start of the scan; a gap or a drive
// past the table's end is a name that stands for nothing.
void set_drive(ipod_device* ipod, const std::vector<std::optional<platform::DriveLocation>>& table, int number) {
    platform::DriveLocation drive;
    if (static_cast<size_t>(number) < table.size() && table[number])
        drive = *table[number];
    else
        drive.refusal = ENOENT;
    drive.name = platform::drive_table_name(static_cast<size_t>(number) < table.size() ? table[number] : std::nullopt,
                                            static_cast<size_t>(number));
    disk_set_drive(&ipod->disk, drive);
}

bool is_permission_refusal(int reason) { return reason == EACCES || reason == EPERM; }

// Runs the identification steps on an opened drive; true when it is an iPod.
// Expected refusals are quiet; read failures and directory errors still show.
bool identifies_as_ipod(ipod_device* ipod) {
    if (read_partinfo(ipod, 1) < 0) return false;
    if (ipod->partitions[0].start == 0 || ipod->partitions[0].type != 0) return false;
    if (read_directory(ipod) < 0 || ipod->nimages <= 0) return false;
    return getmodel(ipod, ipod->directory[0].vers >> 8) >= 0;
}

}  // namespace

int ipod_scan(ipod_device* ipod) {
    int count = 0;
    platform::DriveLocation found_drive;
    std::printf("[INFO] Scanning disk devices...\n");
    ipod->scan_denied = 0;
    auto table = platform::drive_table();
    for (int n = 0; n < kDrivesScanned; n++) {
        set_drive(ipod, table, n);
        if (ipod_open(&ipod->disk, 1) < 0) {
            const int reason = platform::last_error();
            if (is_permission_refusal(reason)) {
                ipod->scan_denied++;
                ipod->scan_denied_reason = reason;
            }
            continue;
        }
        bool is_ipod = identifies_as_ipod(ipod);
        if (is_ipod) {
            std::printf("[INFO] Ipod found - %s (\"%s\") - disk device %d\n", ipod->model_name,
                        ipod->is_macpod ? "macpod" : "winpod", n);
            count++;
            found_drive = ipod->disk.drive;
        }
        // Every drive is closed at once, found or not: its lock would
        // otherwise refuse the next open of the same disk.
        ipod_close(&ipod->disk);
    }
    if (count == 1) disk_set_drive(&ipod->disk, found_drive);
    std::fflush(stdout);
    return count;
}
