// Fuzz target: the .ipod file, its 8-byte header (checksum and model code)
// and payload, given to add_bootloader and to write_firmware on a small valid
// Video iPod.  A file with a wrong header or checksum writes nothing.
//
// Input: the .ipod file itself.
#include <cstring>

#include "tests/fuzz/fuzz_session.h"

namespace {

// One action on a fresh copy of the disk; the file is the whole input.
void run(const uint8_t* data, size_t size, int action) {
    static const std::vector<uint8_t> pristine = fuzzdisk::small_video_disk();
    static fuzzdisk::Recipe recipe;
    recipe.sector_size = fuzzdisk::kSmallVideoSectorSize;
    recipe.options = 0;
    recipe.disk = pristine;
    recipe.file.assign(data, data + size);
    recipe.file_size = size;
    fuzzdisk::Session session(recipe, false);
    if (!session.identify(true)) fuzzdisk::rule_broken("the built-in test disk is not a Video iPod");
    if (!session.reopen_for_writing()) fuzzdisk::rule_broken("the built-in test disk cannot be reopened");
    session.start_action();
    if (action == 0)
        session.check_action("add_bootloader (.ipod)", add_bootloader(session.ipod(), session.file_path(), IPOD_FILE));
    else
        session.check_action("write_firmware (.ipod)", write_firmware(session.ipod(), session.file_path(), IPOD_FILE));
    // The data partition behind partition 0 is the same byte for byte.
    size_t data_start = (63 + 300) * fuzzdisk::kSmallVideoSectorSize;
    if (std::memcmp(recipe.disk.data() + data_start, pristine.data() + data_start, pristine.size() - data_start) != 0)
        fuzzdisk::rule_broken("the data partition changed");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    run(data, size, 0);
    run(data, size, 1);
    return 0;
}
