// The action --finish-move (finish_move.cpp).
#pragma once

#include "patcher/ipod_device.h"

// finish_interrupted_move and nothing else, with an "[INFO] " line that says
// whether there was a move and that it is finished.  0 when there was none
// or it is finished; -1 when it could not be finished.
int finish_move_action(ipod_device* ipod);
