// A program built for users carries no test hooks: the fault plan in its
// environment changes nothing and no count file appears.  The same plan makes
// the test build's skarpel fail, which shows that the plan would bite.
#include <gtest/gtest.h>

#include <filesystem>

#include "tests/support/ipod_image.h"
#include "tests/support/run_program.h"
#include "tests/support/temp_dir.h"

namespace {

struct ListingRun {
    testsupport::ProgramResult result;
    bool counted;  // the program wrote its line to QUORBEL_FAULT_COUNT
};

ListingRun list_with_broken_disk(const std::string& program) {
    testsupport::TempDir dir;
    const std::string image = dir.file("ipod.img");
    const std::string counts = dir.file("counts");
    testsupport::build_ipod_image(image, testsupport::video_ipod_spec());
    auto result = testsupport::run_program({program, image + "@2048", "-l"}, "",
                                           {{"QUORBEL_FAULT_PLAN", "open:1+,read:1+"},
                                            {"QUORBEL_FAULT_COUNT", counts},
                                            {"QUORBEL_FAULT_DEPTH", ""}});
    return {result, std::filesystem::exists(counts)};
}

TEST(ReleaseBuild, IgnoresTheFaultPlan) {
    const ListingRun release = list_with_broken_disk(QUORBEL_SKARPEL_WITHOUT_TEST_HOOKS);
    EXPECT_EQ(release.result.exit_status, 0) << release.result.out << release.result.err;
    EXPECT_NE(release.result.out.find("Main firmware"), std::string::npos) << release.result.out << release.result.err;
    EXPECT_FALSE(release.counted);

    const ListingRun test_build = list_with_broken_disk(testsupport::bin_path("skarpel"));
    EXPECT_EQ(test_build.result.out.find("Main firmware"), std::string::npos) << test_build.result.out;
    EXPECT_TRUE(test_build.counted);
}

}  // namespace
