// Boot-loader insertion and removal in the main firmware image (directory
// entry 0) and the .ipod and .bin file formats.  The move of the images behind
// the main firmware, when the longer image needs their room, is image_move.cpp.
//
// Every action first computes all it will write (in 64 bits) and checks it
// against partition 0, the reach of a seek and the transfer buffer; only then
// does it write, in the order images moved (image_move.cpp), their directory
// entries rewritten, image 0 written (of it only the sectors from the
// firmware's end on: the firmware's own bytes stay as they are), entry 0
// rewritten.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>

#include "formats/byte_sum.h"
#include "formats/ipod_file.h"
#include "formats/loader_placement.h"
#include "patcher/bootloader.h"
#include "patcher/directory_rewrite.h"
#include "patcher/firmware_directory.h"
#include "patcher/image_move.h"
#include "patcher/input_file.h"
#include "patcher/transfer.h"
#include "patcher/write_bounds.h"
#include "platform/drive_kind.h"
#include "platform/files.h"

using image_io::align_up;
using formats::byte_sum;
using image_io::image_base;

namespace {

// The boot loader to insert: the model's built-in image, or a copy of a file.
struct Loader {
    const unsigned char* bytes = nullptr;
    uint64_t length = 0;
    std::unique_ptr<unsigned char[]> copy;
};

// The boot loader's place in image 0 and the shift of the images behind it.
formats::loader::Placement placement(const ipod_device* ipod, uint64_t loader_length) {
    formats::firmware::Extent images[MAX_IMAGES];
    int count = image_io::directory_extents(ipod, images);
    return formats::loader::place_loader(images, count, static_cast<uint64_t>(ipod->disk.sector_size), loader_length);
}

// The firmware and the boot loader are put together in the one buffer.
bool fits_buffer_with_firmware(const ipod_device* ipod, uint64_t loader_length) {
    if (!placement(ipod, loader_length).fits_buffer()) {
        image_io::report_input_too_big();
        return false;
    }
    return true;
}

void report_no_memory() { std::fprintf(stderr, "[ERR]  Can not allocate memory for bootlaoder\n"); }

// Reads a .ipod or .bin boot loader.  Its size is checked before memory is
// taken for it, so a huge file is refused without reading it.
int load_loader_file(ipod_device* ipod, const char* filename, int type, Loader* loader) {
    int fd = image_io::open_input_file(filename);
    if (fd < 0) return -1;
    image_io::FileCloser closer(fd);
    if (image_io::check_input_kind(fd, filename) < 0) return -1;
    uint32_t expected_checksum = 0;
    if (type == IPOD_FILE && image_io::read_ipod_header(ipod, fd, filename, &expected_checksum) < 0) return -1;

    int64_t size = filesize(fd);
    int64_t length = size - (type == IPOD_FILE ? static_cast<int64_t>(formats::ipod_file::kHeaderSize) : 0);
    if (size < 0 || length < 0) {  // no size: nothing can be allocated for it
        report_no_memory();
        return -1;
    }
    if (image_io::check_input_not_empty(length, filename, type) < 0) return -1;
    if (!fits_buffer_with_firmware(ipod, static_cast<uint64_t>(length))) return -1;
    loader->copy.reset(new (std::nothrow) unsigned char[length > 0 ? length : 1]);
    if (!loader->copy) {
        report_no_memory();
        return -1;
    }
    // A file that delivers fewer bytes than its size is refused like a failed
    // read: the missing bytes would otherwise be written to the disk unset.
    if (platform::read_file(fd, loader->copy.get(), length) != length) {
        image_io::report_unreadable_input();
        return -1;
    }
    loader->bytes = loader->copy.get();
    loader->length = static_cast<uint64_t>(length);

    if (type != IPOD_FILE) return 0;
    const uint32_t sum = byte_sum(loader->bytes, loader->length, static_cast<uint32_t>(ipod->model_num));
    return image_io::check_ipod_checksum(sum, expected_checksum, filename);
}

int get_loader(ipod_device* ipod, const char* filename, int type, Loader* loader) {
    if (type != BUILTIN_LOADER) return load_loader_file(ipod, filename, type, loader);
    std::fprintf(stderr, "[INFO] Using internal bootloader - %d bytes\n", ipod->loader_len);
    loader->bytes = ipod->loader_image;
    loader->length = ipod->loader_image && ipod->loader_len > 0 ? static_cast<uint64_t>(ipod->loader_len) : 0;
    return fits_buffer_with_firmware(ipod, loader->length) ? 0 : -1;
}

// The stand-ins a build without the real boot loaders carries (and the
// installer's stand-in) begin with this text.  They are not ARM code: an iPod
// given one no longer starts.
constexpr char kStandInMark[] = "QUORBEL STAND-IN";

bool is_stand_in(const Loader& loader) {
    const size_t mark = sizeof(kStandInMark) - 1;
    return loader.bytes && loader.length >= mark && std::memcmp(loader.bytes, kStandInMark, mark) == 0;
}

// A stand-in goes only onto a disk image or a loop device, where it can do no
// harm; on any other disk it is refused before anything is written.
int refuse_stand_in_on_real_disk(const ipod_device* ipod, const Loader& loader, int type, const char* filename) {
    if (!is_stand_in(loader) || platform::drive_kind(ipod->disk.drive) != platform::DriveKind::other_disk) return 0;
    if (type == BUILTIN_LOADER)
        std::fprintf(stderr,
                     "[ERR]  This skarpel carries stand-ins, not the real boot loaders; they are written only to\n"
                     "[ERR]  disk images and loop devices.  Build skarpel with -DQUORBEL_LOADER_DIR=<folder of the\n"
                     "[ERR]  real images> to install onto an iPod.  Nothing was written.\n");
    else
        std::fprintf(stderr,
                     "[ERR]  %s is a stand-in, not a boot loader; it is written only to disk images and loop\n"
                     "[ERR]  devices.  Build with -DQUORBEL_BOOTLOADER_BIN=<the real boot loader> (and\n"
                     "[ERR]  -DQUORBEL_LOADER_DIR for skarpel's own) to install onto an iPod.  Nothing was written.\n",
                     filename);
    return -1;
}

// add_bootloader's own words for a failed step of the directory rewrite.
void report_directory_failure(image_io::DirectoryStep step, uint64_t position) {
    switch (step) {
        case image_io::DirectoryStep::seek: report_seek_failed(); break;
        case image_io::DirectoryStep::read: std::fprintf(stderr, "[ERR]  Directory read failed\n"); break;
        case image_io::DirectoryStep::seek_again:
            std::fprintf(stderr, "[ERR]  Seek to %llu failed\n", static_cast<unsigned long long>(position));
            break;
        case image_io::DirectoryStep::write: std::fprintf(stderr, "[ERR]  Directory write failed\n"); break;
    }
}

// Moves the images behind the main firmware forward and records their new
// places in the directory at once, before image 0 is written: a run that
// fails after the move leaves a directory that tells where the images are,
// and a run that fails inside it leaves the move's record, from which any
// later writing action finishes it.
int move_images(ipod_device* ipod, uint32_t shift) {
    report_moving_images();
    if (image_io::check_moved_offsets(ipod, shift) < 0 ||
        image_io::move_images_behind_main(ipod, shift, report_directory_failure) < 0) {
        std::fprintf(stderr, "[ERR]  Image movement failed.\n");
        return -1;
    }
    return 0;
}

// Reads the firmware (F bytes) into the buffer and puts the boot loader and a
// zero fill up to the sector boundary behind it.  Returns the new chksum.
int assemble_image(ipod_device* ipod, uint64_t firmware, const Loader& loader, uint64_t aligned, uint32_t* chksum) {
    std::fprintf(stderr, "[INFO] Reading original firmware...\n");
    if (read_at(&ipod->disk, ipod->fw_offset + ipod->directory[0].devOffset, firmware) < 0) return -1;
    if (loader.length > 0) std::memcpy(sector_buffer(ipod) + firmware, loader.bytes, loader.length);
    // The fill lies outside len and chksum; zero rather than whatever the buffer held.
    std::memset(sector_buffer(ipod) + firmware + loader.length, 0, aligned - loader.length);
    *chksum = byte_sum(sector_buffer(ipod), firmware + loader.length);
    return 0;
}

}  // namespace

int add_bootloader(ipod_device* ipod, const char* filename, int type) {
    if (image_io::check_directory_agrees(ipod) < 0) return -1;
    Loader loader;
    if (get_loader(ipod, filename, type, &loader) < 0) return -1;
    if (refuse_stand_in_on_real_disk(ipod, loader, type, filename) < 0) return -1;
    const formats::loader::Placement place = placement(ipod, loader.length);
    uint64_t firmware = place.firmware;
    uint64_t aligned = place.aligned_loader;
    uint64_t total = place.written;  // at most the 8 MiB buffer: checked above
    const image_entry& entry = ipod->directory[0];
    if (ipod->verbose) {
        std::fprintf(stderr, "[VERB] Original firmware begins at 0x%08llx\n",
                     static_cast<unsigned long long>(image_base(ipod) + entry.devOffset));
        std::fprintf(stderr, "[VERB] New entryOffset will be 0x%08llx\n", static_cast<unsigned long long>(firmware));
        std::fprintf(stderr, "[VERB] End of bootloader will be at 0x%08llx\n", static_cast<unsigned long long>(total));
    }

    // Everything this insertion writes is checked before the first write.
    const char* what = "the firmware image with the boot loader";
    uint64_t image_start = ipod->fw_offset + entry.devOffset;
    if (check_inside_partition0(ipod, image_start, total, what) < 0 ||
        image_io::check_seek_reach(image_start, what) < 0)
        return -1;
    uint64_t shift = place.shift;
    image_io::DirectorySectors directory{};
    if (image_io::locate_directory(ipod, ipod->nimages, &directory) < 0 ||
        image_io::check_clear_of_directory(directory, image_start, total, what) < 0)
        return -1;
    if (shift > 0) {
        image_io::MovePlan plan = image_io::plan_move(ipod, shift);
        uint64_t dest_start = ipod->fw_start + plan.src_start + shift;
        if (plan.src_end >= plan.src_start &&
            image_io::check_clear_of_directory(directory, dest_start, plan.src_end - plan.src_start,
                                               "the moved images") < 0)
            return -1;
    }

    // The image ends within reach of a seek (below 2 GiB), so shift fits 32 bits.
    if (shift > 0 && move_images(ipod, static_cast<uint32_t>(shift)) < 0) return -1;
    uint32_t chksum = 0;
    if (assemble_image(ipod, firmware, loader, aligned, &chksum) < 0) return -1;
    loader.copy.reset();
    // The firmware in front of the boot loader was just read from image 0's
    // place and nothing has written there since: only the boot loader and
    // its fill are written.
    if (write_main_firmware(ipod, total, firmware) < 0) return -1;

    image_io::EntryUpdate update{static_cast<uint32_t>(place.new_len), static_cast<uint32_t>(firmware),
                                 chksum, true, 0};
    return image_io::rewrite_directory(ipod, directory, update, report_directory_failure);
}

int delete_bootloader(ipod_device* ipod) {
    const image_entry& entry = ipod->directory[0];
    if (entry.entryOffset == 0) {
        std::fprintf(stderr, "[ERR]  No bootloader found.\n");
        return -1;
    }
    if (image_io::check_directory_agrees(ipod) < 0) return -1;
    uint64_t firmware = entry.entryOffset;
    auto fits_and_directory_found = [](ipod_device* device, uint64_t rounded) {
        image_io::DirectorySectors found{};
        if (image_io::check_fits_buffer(rounded) < 0) return -1;
        return image_io::locate_directory(device, device->nimages, &found);
    };
    if (read_main_firmware(ipod, entry.entryOffset, fits_and_directory_found) < 0) return -1;
    // Found again for the rewrite: the check above refused what it would refuse.
    image_io::DirectorySectors directory{};
    if (image_io::locate_directory(ipod, ipod->nimages, &directory) < 0) return -1;
    uint32_t chksum = byte_sum(sector_buffer(ipod), firmware);
    std::fprintf(stderr, "[INFO] Updating firmware checksum\n");
    image_io::EntryUpdate update{entry.entryOffset, 0, chksum, false, 0};
    return image_io::rewrite_directory(ipod, directory, update, nullptr);
}
