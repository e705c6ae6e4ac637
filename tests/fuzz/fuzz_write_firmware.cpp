// Fuzz target: replacing the main firmware image of a fuzzed disk from a
// .ipod or .bin file.
//
// Input: a disk recipe (disk_recipe.h) whose file is the firmware.
// Options: bit 0 verbose; bit 1 the file type (0 .ipod, 1 .bin).
#include "tests/fuzz/fuzz_session.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static fuzzdisk::Recipe recipe;
    fuzzdisk::decode_recipe(data, size, &recipe);
    fuzzdisk::Session session(recipe, recipe.options & 1);
    if (!session.identify() || !session.reopen_for_writing()) return 0;
    int type = (recipe.options & 2) ? BIN_FILE : IPOD_FILE;
    session.start_action();
    session.check_action("write_firmware", write_firmware(session.ipod(), session.file_path(), type));
    return 0;
}
