// The installer without a window, for scripts and remote machines:
// `quorbel-installer --cli [--yes]`.  It finds the iPod as the window does,
// names the disk it will change, asks on the terminal unless told --yes,
// runs the same install sequence with a line of progress per step, and ends
// with a status that says how it went.
#pragma once

#include <string>

namespace installer {

// The exit statuses of the headless mode.
enum HeadlessStatus {
    kInstalled = 0,           // the install completed
    kFailedAfterWriting = 1,  // it failed after writing to the iPod; the message says what the iPod holds
    kIpodNotFound = 2,        // no iPod was found; nothing was written
    kNothingWritten = 3,      // it stopped before its first write: not confirmed, or a check or step refused
    kUsageError = 64,         // the command line was not understood
};

// Runs the install; `assume_yes` changes the disk without asking; a
// `payload_folder` names the payload set to install instead of the carried
// payloads.  Returns a HeadlessStatus.
int RunHeadless(bool assume_yes, const std::string& payload_folder);

}  // namespace installer
