// --restore (restore.cpp): the system area put back from a backup folder.
#pragma once

#include <string>

#include "patcher/ipod_device.h"

// Puts back the system area from a backup folder (a manifest and the system
// area's bytes) after checking both and the disk; 0 on success, -1 after its
// own "[ERR]  " lines.  The device is open for writing.
int restore_system_area(ipod_device* ipod, const char* folder);
// Why a backup of the disk with one serial is not restored onto a disk with
// another, naming both; empty when they agree or either is unknown.
std::string serial_refusal(const std::string& backup_serial, const std::string& disk_serial,
                           const std::string& folder, const std::string& disk_name);
