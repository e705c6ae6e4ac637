// The device scan: which of the first 26 drives is an iPod.  A drive counts
// when it opens and locks, carries the iPod's partition table, has a firmware
// partition first, and its firmware directory names a known model.
#include <cstdio>
#include <cstring>

#include "patcher/ipod_device.h"

namespace {

constexpr int kDrivesScanned = 26;

void set_drive_name(ipod_device* ipod, int number) {
    std::snprintf(ipod->disk_name, sizeof(ipod->disk_name), "\\\\.\\PhysicalDrive%d", number);
}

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
    char found_name[DISK_NAME_SIZE] = {};
    std::printf("[INFO] Scanning disk devices...\n");
    for (int n = 0; n < kDrivesScanned; n++) {
        set_drive_name(ipod, n);
        if (ipod_open(ipod, 1) < 0) continue;
        bool is_ipod = identifies_as_ipod(ipod);
        if (is_ipod) {
            std::printf("[INFO] Ipod found - %s (\"%s\") - disk device %d\n", ipod->model_name,
                        ipod->is_macpod ? "macpod" : "winpod", n);
            count++;
            std::memcpy(found_name, ipod->disk_name, sizeof(found_name));
        }
        // Every drive is closed at once, found or not: its lock would
        // otherwise refuse the next open of the same disk.
        ipod_close(ipod);
    }
    if (count == 1) std::memcpy(ipod->disk_name, found_name, sizeof(found_name));
    std::fflush(stdout);
    return count;
}
