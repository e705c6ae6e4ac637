// Which backups pruning lets go: of each iPod its first (the iPod as it came)
// and its newest three stay, whatever the order in which iPods were
// installed; this install's backup counts as the newest whatever the names
// of the others say (a clock set ahead names folders in the future), so it
// is never removed, nor the iPod's first.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "installer/backup_retention.h"

namespace {

// A folder name of day `day` of a year (two digits each), "-NN" behind it
// for a later backup within the same second.
std::string day(int year, int day_of_month, const char* same_second = "") {
    const std::string dd = (day_of_month < 10 ? "0" : "") + std::to_string(day_of_month);
    return std::to_string(year) + "-01-" + dd + "T00-00-00Z" + same_second;
}

struct PruneCase {
    const char* name;
    std::vector<installer::KeptBackup> backups;  // in any order
    std::string made_now;                       // this install's backup
    std::vector<std::string> removed;
};

// The backups of iPod "a" on days 1, 2, ... of 2026, this install's the last.
std::vector<installer::KeptBackup> of_a(int count) {
    std::vector<installer::KeptBackup> backups;
    for (int d = 1; d <= count; ++d) backups.push_back({day(2026, d), "a"});
    return backups;
}

const PruneCase kCases[] = {
    {"NoBackups", {}, "", {}},
    {"TheOnlyBackup", of_a(1), day(2026, 1), {}},
    {"FirstAndNewestThree", of_a(4), day(2026, 4), {}},
    {"FifthRemovesTheSecond", of_a(5), day(2026, 5), {day(2026, 2)}},
    {"SeventhRemovesAllButFirstAndNewestThree", of_a(7), day(2026, 7), {day(2026, 2), day(2026, 3), day(2026, 4)}},
    {"EachIpodCountsApart",
     {{day(2026, 1), "a"}, {day(2026, 2), "b"}, {day(2026, 3), "a"}, {day(2026, 4), "b"}, {day(2026, 5), "a"},
      {day(2026, 6), "a"}, {day(2026, 7), "b"}, {day(2026, 8), "a"}},
     day(2026, 8),
     {day(2026, 3)}},
    {"AnIpodsOnlyBackupStaysAmongMany",
     {{day(2026, 1), "a"}, {day(2026, 2), "a"}, {day(2026, 3), "b"}, {day(2026, 4), "a"}, {day(2026, 5), "a"},
      {day(2026, 6), "a"}, {day(2026, 7), "a"}},
     day(2026, 3),
     {day(2026, 2), day(2026, 4)}},
    // Three folders named in the future: this install's backup is newer than
    // all of them, and the oldest of them goes in its place.
    {"FutureNamedFoldersNeverTakeThisInstallsPlace",
     {{day(2026, 1), "a"}, {day(2026, 2), "a"}, {day(2099, 1), "a"}, {day(2099, 2), "a"}, {day(2099, 3), "a"}},
     day(2026, 2),
     {day(2099, 1)}},
    // Only future-named folders before it: the first of them is the iPod's
    // first, though this install's backup has the earliest name.
    {"TheFirstIsTheFirstOfThoseThereBefore",
     {{day(2026, 1), "a"}, {day(2099, 1), "a"}, {day(2099, 2), "a"}, {day(2099, 3), "a"}, {day(2099, 4), "a"},
      {day(2099, 5), "a"}},
     day(2026, 1),
     {day(2099, 2), day(2099, 3)}},
    {"FutureNamedFoldersOfAnotherIpodChangeNothing",
     {{day(2026, 1), "a"}, {day(2026, 2), "a"}, {day(2099, 1), "b"}, {day(2099, 2), "b"}, {day(2099, 3), "b"}},
     day(2026, 2),
     {}},
    // Names of one second sort "", "-02", "-03" ... "-10", before the next second.
    {"SameSecondNamesSortByTheirNumber",
     {{day(2026, 1, "-10"), "a"}, {day(2026, 2), "a"}, {day(2026, 1), "a"}, {day(2026, 1, "-02"), "a"},
      {day(2026, 1, "-03"), "a"}, {day(2026, 1, "-09"), "a"}},
     day(2026, 2),
     {day(2026, 1, "-02"), day(2026, 1, "-03")}},
    {"ThisInstallsBackupNamedWithinTheSecondOfAFutureOne",
     {{day(2026, 1), "a"}, {day(2026, 5), "a"}, {day(2026, 6), "a"}, {day(2026, 6, "-02"), "a"}, {day(2026, 7), "a"}},
     day(2026, 6, "-02"),
     {day(2026, 5)}},
    // Without a backup of this install (none was found under its name) the
    // names alone decide.
    {"WithoutThisInstallsBackupTheNamesDecide",
     {{day(2026, 1), "a"}, {day(2026, 2), "a"}, {day(2099, 1), "a"}, {day(2099, 2), "a"}, {day(2099, 3), "a"}},
     "",
     {day(2026, 2)}},
};

class Pruning : public testing::TestWithParam<PruneCase> {};

TEST_P(Pruning, KeepsTheFirstAndTheNewestThreeOfEachIpod) {
    const PruneCase& c = GetParam();
    const std::vector<std::string> removed = installer::BackupsToRemove(c.backups, c.made_now);
    EXPECT_EQ(removed, c.removed);
    for (const std::string& name : removed) EXPECT_NE(name, c.made_now) << "this install's backup was removed";
}

INSTANTIATE_TEST_SUITE_P(Backups, Pruning, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<PruneCase>& info) { return std::string(info.param.name); });

}  // namespace
