#include "platform/drive_table.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cerrno>
#include <string>

#include "platform/drive_kind.h"
#include "platform/raw_disk.h"
#include "tests/support/disk_bytes.h"
#include "tests/support/loop_device.h"
#include "tests/support/temp_dir.h"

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

// An entry is taken whole or refused: a sector size no disk has, or a path
// too long to be passed to the system, never becomes some other disk.
TEST(DriveTable, EntriesThatNameNoUsableDiskAreRefused) {
    const std::string longest = "/" + std::string(platform::kMaxDrivePathLength - 1, 'x');
    struct Case {
        std::string entry, path;
        int sector_size, refusal;
    } cases[] = {
        {"/tmp/a.img@512", "/tmp/a.img", 512, 0},
        {"/tmp/a.img@4096", "/tmp/a.img", 4096, 0},
        {"/tmp/a@b.img", "/tmp/a@b.img", 0, 0},  // not digits: part of the name
        {"/tmp/a.img@0", "/tmp/a.img", 0, EINVAL},
        {"/tmp/a.img@1000", "/tmp/a.img", 0, EINVAL},
        {"/tmp/a.img@256", "/tmp/a.img", 0, EINVAL},
        {"/tmp/a.img@8192", "/tmp/a.img", 0, EINVAL},
        {"/tmp/a.img@4294969344", "/tmp/a.img", 0, EINVAL},  // 2^32 + 2048 must not wrap to 2048
        {longest, longest, 0, 0},
        {longest + "y@2048", longest + "y", 2048, ENAMETOOLONG},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.entry.substr(0, 40));
        platform::DriveLocation location = platform::parse_drive_entry(c.entry);
        EXPECT_EQ(location.path, c.path);
        EXPECT_EQ(location.file_sector_size, c.sector_size);
        EXPECT_EQ(location.refusal, c.refusal);
        if (c.refusal == 0) continue;
        // Every open of a refused entry fails with its reason.
        errno = 0;
        EXPECT_EQ(platform::open_drive(location, platform::DiskAccess::read_only), platform::kInvalidDiskHandle);
        EXPECT_EQ(errno, c.refusal);
    }
}

// Where a stand-in boot loader may go: a disk image or a loop device (or a
// partition of one) only.
TEST(DriveTable, DiskImagesAndLoopDevicesAreTold) {
    using platform::DriveKind;
    testsupport::TempDir dir;
    std::string image = dir.file("disk.img");
    testsupport::write_whole_file(image, std::vector<uint8_t>(1 << 20));
    struct Case {
        std::string path;
        DriveKind kind;
    } cases[] = {{image, DriveKind::image_file},
                 {"/dev/null", DriveKind::other_disk},
                 {dir.file("missing.img"), DriveKind::other_disk},
                 {dir.path(), DriveKind::other_disk}};
    for (const auto& c : cases) EXPECT_EQ(platform::drive_kind({c.path, 0, {}, 0}), c.kind) << c.path;
    QUORBEL_REQUIRE_LOOP(loop, image, 2048);
    EXPECT_EQ(platform::drive_kind({loop->path(), 0, {}, 0}), DriveKind::loop_device);
}

TEST(DriveTable, BlockDevicesSortInNaturalOrder) {
    auto sorted = platform::sort_block_device_names({"sdaa", "sdb", "nvme0n1", "sda", "sdz", "loop10", "loop2"});
    std::vector<std::string> expected = {"loop2", "loop10", "nvme0n1", "sda", "sdb", "sdz", "sdaa"};
    EXPECT_EQ(sorted, expected);
}

}  // namespace
