// The rewrite of the firmware directory's sectors (directory_rewrite.cpp):
// where they lie, the checks that they may be rewritten, and the rewrite
// itself, which changes only the entries' fields an action names.
#pragma once

#include <cstdint>

#include "patcher/ipod_device.h"

namespace image_io {

// The whole sectors that hold directory entries 0 .. entries-1: their place on
// the disk, their length and where entry 0 lies in them.
struct DirectorySectors {
    uint64_t position;
    uint64_t bytes;
    uint64_t first_entry;
};

// Locates those sectors and checks that they may be rewritten: inside
// partition 0, within reach of a seek and within the transfer buffer.  Prints
// why not and returns -1.
int locate_directory(ipod_device* ipod, int entries, DirectorySectors* where);

// Refuses a write that would land on the directory sectors: image data there
// would destroy the directory the action is about to rewrite.
int check_clear_of_directory(const DirectorySectors& directory, uint64_t offset, uint64_t length, const char* what);

// New values for directory entry 0, and the shift of the images behind it.
struct EntryUpdate {
    uint32_t len;
    uint32_t entry_offset;
    uint32_t chksum;
    bool set_load_addr;        // loadAddr becomes 0xFFFFFFFF: a boot loader was added
    uint32_t shift;            // added to the devOffset of the entries in moved_entries
    bool store_entry0 = true;  // false: entry 0 stays as it is (only the shift is stored)
    uint32_t moved_entries = 0;  // bit i: entry i moved with the images behind the main firmware
};

// The steps of a directory rewrite, for the caller's own failure messages.
enum class DirectoryStep { seek, read, seek_again, write };
using DirectoryFailureReport = void (*)(DirectoryStep step, uint64_t position);

// Reads the sectors found by locate_directory, stores the update in them and
// writes them back; every other byte goes back as it was read.  A failed step
// returns -1 after the disk layer's line and, when given, report's message; a
// short transfer prints its own line.
int rewrite_directory(ipod_device* ipod, const DirectorySectors& where, const EntryUpdate& update,
                      DirectoryFailureReport report);

}  // namespace image_io
