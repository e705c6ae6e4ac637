// What every skarpel fuzz target shares: the fuzzed disk as an in-memory
// drive behind the platform layer, the input file in memory (a memfd), the
// identification steps the tool runs before an action, and the checks of the
// two data-safety rules on the drive's log of transfers:
//   - no byte outside partition 0 is written (every write that was even
//     attempted lies inside the partition as the disk's own table gives it);
//   - nothing is written when an action refuses: an action that fails
//     without a failed or short transfer wrote nothing, nothing is written
//     after a transfer failed, and an action never reports success after one.
// The recipe's fault byte makes one transfer of the action fail or come up
// short through the platform's fault plan, so the fuzzer also explores every
// failure point of every action.  A broken rule prints what happened and
// aborts, which libFuzzer records as a crash and the replay program as a
// failure.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "patcher/bootloader.h"
#include "patcher/firmware_directory.h"
#include "patcher/ipod_device.h"
#include "patcher/partition_table.h"
#include "patcher/transfer.h"
#include "tests/fuzz/disk_recipe.h"

namespace fuzzdisk {

// Byte range [start, end) of the disk.
struct Region {
    uint64_t start = 0;
    uint64_t end = 0;
};

// Partition 0 as the disk's own bytes give it (the PC table's first entry,
// or the first "Apple_MDFW" or "Apple_HFS" entry of an Apple map), read here
// independently of the tool.  Bytes past the disk's end read as zeros.
Region partition0_on_disk(const std::vector<uint8_t>& disk, int sector_size);

// One fuzz input's disk and file, made ready for the tool.
class Session {
public:
    // Makes the run's transfer buffer, registers `recipe.disk` as the drive and puts the
    // recipe's file in memory; the record's `verbose` is set from `verbose_on`.
    Session(Recipe& recipe, bool verbose_on);
    ~Session();
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    ipod_device* ipod() { return &ipod_; }

    // A name under which open() gives the input file, from its first byte.
    const char* file_path() const { return file_path_.c_str(); }

    // The tool's steps up to an action: open and lock, partition table (its
    // partition 0 checked against partition0_on_disk), firmware directory and
    // model.  True when the device is an iPod ready for an action.  Checks
    // that nothing was written meanwhile.
    bool identify(bool silent = false);

    // Reopens the device for writing, as the writing actions do first.
    bool reopen_for_writing();

    // Forgets the drive's log, so the next check sees one action alone, and
    // arms the recipe's fault for what follows.
    void start_action();

    // The two rules above, for the transfers since start_action(); disarms
    // the fault.
    void check_action(const char* action, int result);

    // No transfer since start_action() wrote anything; disarms the fault.
    void check_no_writes(const char* what);

private:
    Recipe& recipe_;
    ipod_device ipod_;
    std::string file_path_;
};

// Prints why a rule broke and aborts.
[[noreturn]] void rule_broken(const char* format, ...) __attribute__((format(printf, 1, 2)));

// A small, valid 5.5G "Video" iPod (2048-byte sectors, PC table, firmware
// partition of 300 sectors at sector 63 and a data partition behind it,
// three images), for targets whose input is only a file.
std::vector<uint8_t> small_video_disk();
inline constexpr int kSmallVideoSectorSize = 2048;

}  // namespace fuzzdisk
