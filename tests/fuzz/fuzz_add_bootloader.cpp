// Fuzz target: inserting a boot loader (from a .ipod file, a .bin file or
// the built-in image) into a fuzzed disk, moving the images behind the main
// firmware when they are in the way.
//
// Input: a disk recipe (disk_recipe.h) whose file is the boot loader.
// Options: bit 0 verbose; bits 1-2 the file type (0 .ipod, 1 .bin, 2 and 3
// the built-in image).
#include "tests/fuzz/fuzz_session.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static fuzzdisk::Recipe recipe;
    fuzzdisk::decode_recipe(data, size, &recipe);
    fuzzdisk::Session session(recipe, recipe.options & 1);
    if (!session.identify() || !session.reopen_for_writing()) return 0;
    int type = (recipe.options >> 1) & 3;
    if (type == 3) type = BUILTIN_LOADER;
    const char* file = type == BUILTIN_LOADER ? nullptr : session.file_path();
    session.start_action();
    session.check_action("add_bootloader", add_bootloader(session.ipod(), file, type));
    return 0;
}
