// Boot-loader insertion and removal in the main firmware image (bootloader.cpp).
#pragma once

#include "patcher/ipod_device.h"

// The boot loader from `filename` of `type` (or the model's built-in one)
// put behind the main firmware; 0, or -1 after its report.
int add_bootloader(ipod_device* ipod, const char* filename, int type);
int delete_bootloader(ipod_device* ipod);
