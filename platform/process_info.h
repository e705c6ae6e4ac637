// Facts about the running program.
#pragma once

#include <string>

namespace platform {

// Full path of the running program's file; empty when the system cannot say.
std::string running_program_path();

// Who may open any disk, in a message's words: "root" on Linux, "an
// administrator" on Windows.
extern const char* const kDiskRightsHolder;

// True when the program already runs with those rights (as root; as an
// elevated administrator).  A permission refusal is then the system's own
// reason (an immutable file, a write-protected medium), and advice to run
// with more rights would be wrong.
bool running_with_disk_rights();

}  // namespace platform
