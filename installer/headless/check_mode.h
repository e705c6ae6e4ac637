// `quorbel-installer --check`: finds the iPod as an install would, reads it
// (nothing is written to it) and says on standard output, a line per part
// and a summary, what it holds, and which way back applies.  Answers without
// a display.
#pragma once

#include <string>

#include "installer/install_session.h"

namespace installer {

// The exit statuses of --check.
enum CheckStatus {
    kCheckInstalled = 0,        // installed by this program and intact
    kCheckUnreadable = 1,       // the iPod could not be read
    kCheckNotFound = 2,         // no iPod was found
    kCheckSetRefused = 3,       // the payload set given was refused
    kCheckAsItCame = 4,         // nothing of this program is on it
    kCheckOtherPayloads = 5,    // installed with another boot loader or root file system
    kCheckPartlyInstalled = 6,  // some parts of an install are missing
    kCheckUnfinishedMove = 7,   // an image move was left unfinished
    kCheckUnknownLayout = 8,    // a layout this program does not know
};

// With a `payload_folder`, the iPod is compared with that payload set instead
// of the carried payloads.
int RunCheck(const std::string& payload_folder);

// `quorbel-installer --check-payloads DIR`: the checks an install makes of a
// payload set, without an iPod, and what the set holds.  Status 0, or
// kCheckSetRefused with the reason.
int RunCheckPayloads(const std::string& payload_folder);

// The words of the `way back:` line for the iPod this session has just
// installed: the restore of its first backup, else how to take the install
// off by hand.
std::string WayBackAfterInstall(const InstallSession& session);

}  // namespace installer
