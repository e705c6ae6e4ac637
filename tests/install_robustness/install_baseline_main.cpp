// Makes the baseline the tests of the whole install share (install_harness.h):
// the simulated iPod and a clean install on a copy of it, checked by the
// independent tools, kept in the folder the tests look in.  ctest runs it
// once before them (the fixture install_baseline).
#include <gtest/gtest.h>

#include "tests/install_robustness/install_harness.h"

TEST(InstallBaseline, ACleanInstallOnTheSimulatedIpodIsCheckedAndKeptForTheOtherTests) {
    installtest::Baseline::MakeShared(installtest::SharedBaselineFolder());
}
