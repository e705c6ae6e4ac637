// Fuzz target: inserting a boot loader (from a .ipod file, a .bin file or
// the built-in image) into a fuzzed disk, moving the images behind the main
// firmware when they are in the way.
//
// A move goes in chunks no longer than its shift, so a tiny shift over a
// large region takes thousands of chunks (8,192 of 512 bytes over a 4 MiB
// disk, some 50 ms an input) and would drag the fuzzer's rate down to a few
// inputs a second.  Inputs whose move would take more than kMaxMoveChunks
// chunks are therefore passed over: the fuzzer explores moves of up to 256
// chunks, every chunk boundary of which the resumption logic treats alike;
// moves of hundreds of chunks, and their resumption, are covered by
// tests/patcher/bootloader_test.cpp.  The count is the format library's, the
// same move plan skarpel follows.
//
// Input: a disk recipe (disk_recipe.h) whose file is the boot loader.
// Options: bit 0 verbose; bits 1-2 the file type (0 .ipod, 1 .bin, 2 and 3
// the built-in image).
#include "formats/ipod_file.h"
#include "formats/loader_placement.h"
#include "tests/fuzz/fuzz_session.h"

namespace {

constexpr uint64_t kMaxMoveChunks = 256;

uint64_t move_chunks(const ipod_device* ipod, uint64_t loader_length) {
    formats::firmware::Extent images[MAX_IMAGES];
    for (int i = 0; i < ipod->nimages; i++)
        images[i] = {ipod->directory[i].devOffset, ipod->directory[i].len, ipod->directory[i].entryOffset};
    const auto sector = static_cast<uint64_t>(ipod->disk.sector_size);
    const formats::loader::Placement placement =
        formats::loader::place_loader(images, ipod->nimages, sector, loader_length);
    if (placement.shift == 0) return 0;
    return formats::loader::move_chunk_count(formats::loader::plan_move(
        images, ipod->nimages, ipod->fw_offset - ipod->fw_start, sector, placement.shift));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static fuzzdisk::Recipe recipe;
    fuzzdisk::decode_recipe(data, size, &recipe);
    fuzzdisk::Session session(recipe, recipe.options & 1);
    if (!session.identify() || !session.reopen_for_writing()) return 0;
    int type = (recipe.options >> 1) & 3;
    if (type == 3) type = BUILTIN_LOADER;
    const uint64_t header = type == IPOD_FILE ? formats::ipod_file::kHeaderSize : 0;
    const uint64_t loader_length = type == BUILTIN_LOADER ? static_cast<uint64_t>(session.ipod()->loader_len)
                                   : recipe.file_size > header ? recipe.file_size - header
                                                               : 0;
    if (move_chunks(session.ipod(), loader_length) > kMaxMoveChunks) return 0;
    const char* file = type == BUILTIN_LOADER ? nullptr : session.file_path();
    session.start_action();
    session.check_action("add_bootloader", add_bootloader(session.ipod(), file, type));
    return 0;
}
