// The device scan (scan.cpp).
#pragma once

#include "patcher/ipod_device.h"

// Tries the first drives of the drive table in the record and says which are
// iPods; with exactly one, its drive is the record's.  Returns how many.
int ipod_scan(ipod_device* ipod);
