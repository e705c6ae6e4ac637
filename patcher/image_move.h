// The move of the images behind the main firmware, under its record in the
// firmware partition's last sector, and the finishing of a move an earlier
// run left unfinished (image_move.cpp).
#pragma once

#include <cstdint>

#include "formats/loader_placement.h"
#include "patcher/directory_rewrite.h"
#include "patcher/ipod_device.h"

namespace image_io {

// The region a move copies: from the first image behind the main firmware
// to the furthest sector-aligned end of any of them, counted from the
// partition start, and how far it goes.
using formats::loader::MovePlan;
MovePlan plan_move(const ipod_device* ipod, uint64_t shift);

// The directory can hold the moved images' new positions: a devOffset that
// would pass 32 bits would wrap to a wrong place.  Prints why not, returns -1.
int check_moved_offsets(const ipod_device* ipod, uint64_t shift);

// Moves every image behind the main firmware `shift` bytes further on and
// gives their directory entries the new places, under the move's record.
// Refuses, with nothing written, a move that would not stay inside
// partition 0 in front of its last sector.  A failed step of the directory
// rewrite is reported through `report` as in rewrite_directory.
int move_images_behind_main(ipod_device* ipod, uint64_t shift, DirectoryFailureReport report);

}  // namespace image_io

// "[INFO] Moving images to create room for new firmware...": an action is about to move them.
void report_moving_images();

int diskmove(ipod_device* ipod, uint32_t delta);
// Finishes an image move that an earlier run left unfinished, as the move's
// record in the firmware partition's last sector describes it, and rereads
// the directory.  0 when there was none or it is finished; -1 after its own
// "[ERR]  " line, with nothing else written.  Every action that writes to the
// firmware partition runs this first.
int finish_interrupted_move(ipod_device* ipod);
// Says on standard error when the disk holds an unfinished move; reads only.
void report_interrupted_move(ipod_device* ipod);
