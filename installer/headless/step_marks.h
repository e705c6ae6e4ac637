// Where the headless install is, for the robustness tests: in a build with
// the test hooks, before each step a line "[STEP] <name>" with the fault
// plan's counts so far goes to standard output, flushed at once, so that a
// test can tell which step an operation belonged to even when the process
// is killed in the middle of it.  A build for users prints nothing.
#pragma once

namespace installer {

void MarkStep(const char* step);

}  // namespace installer
