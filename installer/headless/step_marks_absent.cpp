// A build for users marks no steps: it has no fault plan to count with.
#include "installer/headless/step_marks.h"

namespace installer {

void MarkStep(const char*) {}

}  // namespace installer
