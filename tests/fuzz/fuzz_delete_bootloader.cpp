// Fuzz target: removing the boot loader from a fuzzed disk, with the test the
// command line makes first (entry 0 must carry one).
//
// Input: a disk recipe (disk_recipe.h).  Options: bit 0 verbose.
#include "tests/fuzz/fuzz_session.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static fuzzdisk::Recipe recipe;
    fuzzdisk::decode_recipe(data, size, &recipe);
    fuzzdisk::Session session(recipe, recipe.options & 1);
    if (!session.identify() || !session.reopen_for_writing()) return 0;
    session.start_action();
    if (session.ipod()->directory[0].entryOffset == 0) {
        session.check_no_writes("a disk without a boot loader");
        return 0;
    }
    session.check_action("delete_bootloader", delete_bootloader(session.ipod()));
    return 0;
}
