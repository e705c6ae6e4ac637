// Fuzz target: sector zero.  The disk's first sectors hold a PC partition
// table or an Apple partition map (with 512-, 1024-, 2048- or 4096-byte
// sectors); the tool opens the drive, reads the table and lists it.  Reading
// never writes, and partition 0 as recorded is the disk's own.
//
// Input: a disk recipe (disk_recipe.h).  Options: bit 0 verbose, bit 3 quiet.
#include "tests/fuzz/fuzz_session.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static fuzzdisk::Recipe recipe;
    fuzzdisk::decode_recipe(data, size, &recipe);
    fuzzdisk::Session session(recipe, recipe.options & 1);
    bool silent = recipe.options & 8;
    ipod_device* ipod = session.ipod();
    session.start_action();
    if (ipod_open(&ipod->disk, silent) == 0 && read_partinfo(ipod, silent) == 0) {
        fuzzdisk::Region p0 = fuzzdisk::partition0_on_disk(recipe.disk, recipe.sector_size);
        if (ipod->fw_start != p0.start ||
            ipod->fw_start + uint64_t{ipod->partitions[0].size} * ipod->disk.sector_size != p0.end)
            fuzzdisk::rule_broken("partition 0 as read is not the disk's");
        display_partinfo(ipod);
    }
    session.check_no_writes("reading the partition table");
    return 0;
}
