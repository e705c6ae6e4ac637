/*
 * Prints the step's name, then a name=count pair for each fault operation, with all the numbers
 * taken from one set of counts fetched before the first printf.
 */
#include "installer/headless/step_marks.h"

#include <cstdio>

#include "platform/test_hooks/fault_plan.h"

namespace installer {

void MarkStep(const char* step) {
    const platform::FaultCounts counts = platform::fault_counts();
    std::printf("[STEP] %s", step);
    for (int i = 0; i < platform::kFaultOpCount; ++i) {
        const auto op = static_cast<platform::FaultOp>(i);
        std::printf(" %s=%lld", platform::fault_op_name(op), static_cast<long long>(counts[op]));
    }
    std::printf("\n");
    std::fflush(stdout);
}

}  // namespace installer
