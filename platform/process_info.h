// Facts about the running program.
#pragma once

#include <string>

namespace platform {

// Full path of the running program's file; empty when the system cannot say.
std::string running_program_path();

}  // namespace platform
