/*
 * Runs the system's partition and FAT tools on a disk image and hands back their results. The two
 * table listings read the image itself. The file system check first copies its byte range to a
 * temporary file beside the image, checks that, and deletes it. Only stretches that hold data are
 * copied, so a large sparse image costs little time or space.
 */
#include "tests/support/checkers.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <stdexcept>
#include <vector>

#include "tests/support/disk_bytes.h"

namespace testsupport {

ProgramResult sfdisk_dump(const std::string& image) { return run_program({"sfdisk", "--dump", image}); }

ProgramResult fdisk_list(const std::string& image, int sector_size) {
    return run_program({"fdisk", "-l", "-b", std::to_string(sector_size), image});
}

void copy_range_to_file(const std::string& image, uint64_t offset, uint64_t length, const std::string& copy) {
    write_whole_file(copy, {});
    // Sized before any copying, so the holes skipped below read back as zeros and the copy has its
    // full length.
    if (::truncate(copy.c_str(), static_cast<off_t>(length)) != 0) throw std::runtime_error("cannot size " + copy);
    const int from = ::open(image.c_str(), O_RDONLY | O_CLOEXEC);
    const int to = ::open(copy.c_str(), O_WRONLY | O_CLOEXEC);
    auto close_both = [&] {
        if (from >= 0) ::close(from);
        if (to >= 0) ::close(to);
    };
    if (from < 0 || to < 0) {
        close_both();
        throw std::runtime_error("cannot open " + (from < 0 ? image : copy));
    }
    std::vector<uint8_t> buffer(1 << 20);
    const uint64_t end = offset + length;
    for (uint64_t at = offset; at < end;) {
        const off_t data = ::lseek(from, static_cast<off_t>(at), SEEK_DATA);
        if (data < 0 || static_cast<uint64_t>(data) >= end) break;  // only holes up to the end
        const off_t hole = ::lseek(from, data, SEEK_HOLE);
        const uint64_t stop = hole < 0 ? end : std::min<uint64_t>(end, static_cast<uint64_t>(hole));
        // Takes one stretch of data in pieces of at most 1 MiB. With offset 1 MiB and data from 2
        // to 3.5 MiB, it writes 1 MiB, then 0.5 MiB, starting at 1 MiB in the copy.
        for (at = static_cast<uint64_t>(data); at < stop;) {
            const size_t count = static_cast<size_t>(std::min<uint64_t>(buffer.size(), stop - at));
            if (::pread(from, buffer.data(), count, static_cast<off_t>(at)) != static_cast<ssize_t>(count) ||
                ::pwrite(to, buffer.data(), count, static_cast<off_t>(at - offset)) != static_cast<ssize_t>(count)) {
                close_both();
                throw std::runtime_error("cannot copy " + image + " to " + copy);
            }
            at += count;
        }
    }
    close_both();
}

ProgramResult fsck_vfat_at(const std::string& image, uint64_t offset, uint64_t length) {
    const std::string copy = image + ".fsck.tmp";
    try {
        copy_range_to_file(image, offset, length, copy);
    } catch (const std::exception& e) {
        ::unlink(copy.c_str());
        // A copy that fails comes back as a failed run with the reason as its error text, not as
        // an exception.
        return {127, "", std::string(e.what()) + "\n"};
    }
    ProgramResult result = run_program({"fsck.vfat", "-n", copy});
    ::unlink(copy.c_str());
    return result;
}

}  // namespace testsupport
