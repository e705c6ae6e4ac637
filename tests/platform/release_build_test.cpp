// A program built for users carries no test hooks: the fault plan in its
// environment changes nothing and no count file appears, and none of the
// hooks' symbols is in it.  The same plan makes the test build's skarpel
// fail, and the same symbols are all in that one, which shows that both
// checks would bite.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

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

// The names of tests/platform/test_hook_symbols.txt.
std::vector<std::string> test_hook_names() {
    std::ifstream table(testsupport::source_dir() + "/tests/platform/test_hook_symbols.txt");
    std::vector<std::string> names;
    std::string line;
    while (std::getline(table, line))
        if (!line.empty() && line[0] != '#') names.push_back(line);
    return names;
}

// The names of the table that some symbol of the program contains.
std::vector<std::string> hook_names_in(const std::string& program) {
    const testsupport::ProgramResult listing = testsupport::run_program({"nm", "-C", program});
    EXPECT_EQ(listing.exit_status, 0) << listing.err;
    EXPECT_FALSE(listing.out.empty()) << program << " has no symbols to look at";
    std::vector<std::string> found;
    for (const std::string& name : test_hook_names())
        if (listing.out.find(name) != std::string::npos) found.push_back(name);
    return found;
}

std::string joined(const std::vector<std::string>& names) {
    std::ostringstream text;
    for (const std::string& name : names) text << name << ' ';
    return text.str();
}

TEST(ReleaseBuild, CarriesNoTestHookSymbol) {
    const std::vector<std::string> names = test_hook_names();
    ASSERT_FALSE(names.empty());
    for (const std::string program : {QUORBEL_SKARPEL_WITHOUT_TEST_HOOKS}) {
        EXPECT_EQ(joined(hook_names_in(program)), "") << program;
    }
    EXPECT_EQ(joined(hook_names_in(testsupport::bin_path("skarpel"))), joined(names));
}

}  // namespace
