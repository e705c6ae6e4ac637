#include "platform/drive_table.h"

#include <gtest/gtest.h>
#include <stdlib.h>

namespace {

struct DrivesVariable {
    explicit DrivesVariable(const char* value) { setenv("QUORBEL_DRIVES", value, 1); }
    ~DrivesVariable() { unsetenv("QUORBEL_DRIVES"); }
};

TEST(DriveTable, NamesResolveByTheOneRule) {
    DrivesVariable drives("/tmp/a.img@2048::/dev/sdz");
    struct Case {
        const char* name;
        bool found;
        const char* path;
        int sector_size;
    } cases[] = {
        {"\\\\.\\PhysicalDrive0", true, "/tmp/a.img", 2048},
        {"\\\\.\\PHYSICALDRIVE0", true, "/tmp/a.img", 2048},
        {"\\\\.\\PhysicalDrive1", false, "", 0},  // a gap
        {"\\\\.\\PhysicalDrive2", true, "/dev/sdz", 0},
        {"\\\\.\\PhysicalDrive3", false, "", 0},  // past the end
        {"\\\\.\\PhysicalDrive/dev/sdc", true, "/dev/sdc", 0},
        {"\\\\.\\PhysicalDrive./ipod.img@512", true, "./ipod.img", 512},
        {"\\\\.\\PhysicalDriveabc", false, "", 0},
        {"\\\\.\\PhysicalDrive", false, "", 0},
        {"\\\\.\\PhysicalDrive99999999999999", false, "", 0},
    };
    for (const auto& c : cases) {
        auto location = platform::resolve_drive(c.name);
        ASSERT_EQ(location.has_value(), c.found) << c.name;
        if (!c.found) continue;
        EXPECT_EQ(location->path, c.path) << c.name;
        EXPECT_EQ(location->file_sector_size, c.sector_size) << c.name;
    }
}

TEST(DriveTable, BlockDevicesSortInNaturalOrder) {
    auto sorted = platform::sort_block_device_names({"sdaa", "sdb", "nvme0n1", "sda", "sdz", "loop10", "loop2"});
    std::vector<std::string> expected = {"loop2", "loop10", "nvme0n1", "sda", "sdb", "sdz", "sdaa"};
    EXPECT_EQ(sorted, expected);
}

}  // namespace
