// Which backups pruning lets go: of each iPod its first (the iPod as it came)
// and its newest three stay, whatever the order in which iPods were
// installed.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "installer/system_area_backup.h"

namespace {

struct PruneCase {
    const char* name;
    std::vector<std::string> ipods;  // the iPod of each backup, oldest first
    std::vector<size_t> removed;
};

const PruneCase kCases[] = {
    {"NoBackups", {}, {}},
    {"FirstAndNewestThree", {"a", "a", "a", "a"}, {}},
    {"FifthRemovesTheSecond", {"a", "a", "a", "a", "a"}, {1}},
    {"SeventhRemovesAllButFirstAndNewestThree", {"a", "a", "a", "a", "a", "a", "a"}, {1, 2, 3}},
    {"EachIpodCountsApart", {"a", "b", "a", "b", "a", "a", "b", "a"}, {2}},
    {"AnIpodsOnlyBackupStaysAmongMany", {"a", "a", "b", "a", "a", "a", "a"}, {1, 3}},
};

class Pruning : public testing::TestWithParam<PruneCase> {};

TEST_P(Pruning, KeepsTheFirstAndTheNewestThreeOfEachIpod) {
    EXPECT_EQ(installer::BackupsToRemove(GetParam().ipods), GetParam().removed);
}

INSTANTIATE_TEST_SUITE_P(Backups, Pruning, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<PruneCase>& info) { return std::string(info.param.name); });

}  // namespace
