// `skarpel DISK --finish-move`: finishes the image move an earlier run left
// unfinished and does nothing else.  The finishing itself is the one every
// writing action runs first (finish_interrupted_move); this action only says
// which case it met: no record of a move, a record that is not this
// directory's (left alone), or a move that is finished now.
#include <cstdio>
#include <optional>

#include "formats/move_journal.h"
#include "patcher/finish_move.h"
#include "patcher/image_move.h"

namespace {

// Whether partition 0's last sector holds a whole move record.  The record's
// own checks (its tag and digest) decide; whose move it is, is
// finish_interrupted_move's to tell.
int record_present(ipod_device* ipod, bool* present) {
    *present = false;
    const uint64_t unit = static_cast<uint64_t>(ipod->disk.sector_size);
    const uint64_t bytes = uint64_t{ipod->partitions[0].size} * unit;
    if (unit == 0 || bytes < 2 * unit) return 0;
    if (read_at(&ipod->disk, ipod->fw_start + formats::loader::move_record_position(bytes, unit), unit) < 0)
        return -1;
    *present = formats::loader::decode_move_record(sector_buffer(ipod)).has_value();
    return 0;
}

}  // namespace

int finish_move_action(ipod_device* ipod) {
    bool before = false;
    if (record_present(ipod, &before) < 0) {
        std::fprintf(stderr, "[ERR]  Could not read the firmware partition's last sector, so nothing was written.\n");
        return -1;
    }
    if (!before) {
        std::fprintf(stderr, "[INFO] No image move was left unfinished on %s; nothing was written.\n",
                     ipod->disk.name());
        return 0;
    }
    if (finish_interrupted_move(ipod) < 0) return -1;
    bool after = false;
    if (record_present(ipod, &after) < 0) return -1;
    if (after)
        std::fprintf(stderr,
                     "[INFO] No image move of this firmware directory was left unfinished on %s; the record in the "
                     "firmware partition's last sector is not of a move of this directory and was left alone.\n",
                     ipod->disk.name());
    else
        std::fprintf(stderr, "[INFO] The image move an earlier run left unfinished on %s is finished.\n",
                     ipod->disk.name());
    return 0;
}
