// Fuzz target: the firmware partition's header and image directory, the
// model table and the listing, and the copy of image 0 into a .ipod file.
// None of them writes to the disk.
//
// Input: a disk recipe (disk_recipe.h).  Options: bit 0 verbose, bit 4 also
// read image 0 into a file (the in-memory input file is the output here).
#include "tests/fuzz/fuzz_session.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static fuzzdisk::Recipe recipe;
    fuzzdisk::decode_recipe(data, size, &recipe);
    fuzzdisk::Session session(recipe, recipe.options & 1);
    if (!session.identify()) return 0;
    ipod_device* ipod = session.ipod();
    session.start_action();
    list_images(ipod);
    if (recipe.options & 16) read_firmware(ipod, session.file_path());
    session.check_no_writes("listing and reading the firmware");
    return 0;
}
