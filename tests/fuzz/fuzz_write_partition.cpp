// Fuzz target: copying a file into the firmware partition of a fuzzed disk,
// with the tests the command line makes first: an empty file writes nothing
// and a file larger than partition 0 is refused.
//
// Input: a disk recipe (disk_recipe.h) whose file is the partition image.
// Options: bit 0 verbose.
#include <fcntl.h>
#include <unistd.h>

#include "patcher/input_file.h"
#include "tests/fuzz/fuzz_session.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static fuzzdisk::Recipe recipe;
    fuzzdisk::decode_recipe(data, size, &recipe);
    fuzzdisk::Session session(recipe, recipe.options & 1);
    if (!session.identify() || !session.reopen_for_writing()) return 0;
    ipod_device* ipod = session.ipod();
    int fd = ::open(session.file_path(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) fuzzdisk::rule_broken("cannot open the in-memory input file");
    int64_t file_bytes = filesize(fd);
    uint64_t partition_bytes = uint64_t{ipod->partitions[0].size} * static_cast<uint64_t>(ipod->disk.sector_size);
    session.start_action();
    if (file_bytes <= 0 || static_cast<uint64_t>(file_bytes) > partition_bytes)
        session.check_no_writes("an empty or too large partition image");
    else
        session.check_action("write_partition", write_partition(ipod, fd));
    ::close(fd);
    return 0;
}
