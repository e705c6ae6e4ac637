#include "tests/support/checkers.h"

#include <unistd.h>

#include <algorithm>
#include <vector>

#include "tests/support/disk_bytes.h"

namespace testsupport {

ProgramResult sfdisk_dump(const std::string& image) { return run_program({"sfdisk", "--dump", image}); }

ProgramResult fdisk_list(const std::string& image, int sector_size) {
    return run_program({"fdisk", "-l", "-b", std::to_string(sector_size), image});
}

ProgramResult fsck_vfat_at(const std::string& image, uint64_t offset, uint64_t length) {
    std::string copy = image + ".fsck.tmp";
    write_whole_file(copy, {});
    if (::truncate(copy.c_str(), static_cast<off_t>(length)) != 0) {
        ::unlink(copy.c_str());
        return {127, "", "cannot size " + copy + "\n"};
    }
    try {
        constexpr uint64_t chunk = 1 << 20;
        for (uint64_t done = 0; done < length; done += chunk) {
            std::vector<uint8_t> bytes = read_file_bytes(image, offset + done, static_cast<size_t>(std::min(chunk, length - done)));
            if (std::any_of(bytes.begin(), bytes.end(), [](uint8_t b) { return b != 0; })) write_file_bytes(copy, done, bytes);
        }
    } catch (...) {
        ::unlink(copy.c_str());
        throw;
    }
    ProgramResult result = run_program({"fsck.vfat", "-n", copy});
    ::unlink(copy.c_str());
    return result;
}

}  // namespace testsupport
