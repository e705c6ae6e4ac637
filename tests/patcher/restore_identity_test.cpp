// A backup is restored only onto its own disk: where both the backup and the
// disk know a serial, the two must agree; where either does not, the disk's
// size, sectors and data partition decide (tested with the whole restore).
#include <gtest/gtest.h>

#include <string>

#include "patcher/restore.h"

namespace {

struct SerialCase {
    const char* name;
    const char* backup;
    const char* disk;
    const char* refusal;  // empty: the serials do not refuse
};

const SerialCase kCases[] = {
    {"SameSerial", "000A27001B3C4D5E", "000A27001B3C4D5E", ""},
    {"OtherSerial", "000A27001B3C4D5E", "000A27009999",
     "the backup in /b is of the disk with serial 000A27001B3C4D5E; /dev/sdc has serial 000A27009999"},
    {"BackupWithoutSerial", "", "000A27009999", ""},
    {"DiskWithoutSerial", "000A27001B3C4D5E", "", ""},
    {"NeitherKnowsOne", "", "", ""},
};

class SerialCheck : public testing::TestWithParam<SerialCase> {};

TEST_P(SerialCheck, RefusesOnlyTwoKnownSerialsThatDiffer) {
    const SerialCase& c = GetParam();
    EXPECT_EQ(serial_refusal(c.backup, c.disk, "/b", "/dev/sdc"), c.refusal);
}

INSTANTIATE_TEST_SUITE_P(Restore, SerialCheck, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<SerialCase>& info) { return std::string(info.param.name); });

}  // namespace
