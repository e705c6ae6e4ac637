#include "patcher/ipod_device.h"
