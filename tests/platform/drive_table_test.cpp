#include "platform/drive_table.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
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

// Opens a path for a descriptor the test hands down, closed when it goes.
struct OpenedFd {
    int fd;
    OpenedFd(const std::string& path, int flags) : fd(::open(path.c_str(), flags)) {}
    ~OpenedFd() {
        if (fd >= 0) ::close(fd);
    }
    std::string name(const std::string& suffix = "") const { return "fd:" + std::to_string(fd) + suffix; }
};

// "fd:N" names a disk this process already holds open; a number that holds
// no disk is refused where the name enters, never read as something else.
TEST(DriveTable, DescriptorsHandedDownAreDisksOnlyWhenTheyHoldOne) {
    testsupport::TempDir dir;
    const std::string image = dir.file("disk.img");
    std::vector<uint8_t> bytes(1 << 20, 0);
    bytes[71] = 'i';
    testsupport::write_whole_file(image, bytes);
    const std::string fifo = dir.file("fifo");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    OpenedFd disk(image, O_RDWR), read_only(image, O_RDONLY), folder(dir.path(), O_RDONLY | O_DIRECTORY),
        pipe_end(fifo, O_RDWR | O_NONBLOCK), appending(image, O_RDWR | O_APPEND);
    OpenedFd closed(image, O_RDONLY);
    const std::string closed_name = closed.name();
    ::close(closed.fd);
    closed.fd = -1;

    struct Case {
        std::string name;
        platform::DiskAccess access;
        int error;  // 0: opens
        int sector_size;
    } cases[] = {
        {disk.name(), platform::DiskAccess::read_write, 0, 512},
        {disk.name("@2048"), platform::DiskAccess::read_write, 0, 2048},
        {read_only.name(), platform::DiskAccess::read_only, 0, 512},
        {read_only.name(), platform::DiskAccess::read_write, EBADF, 0},  // the descriptor does not allow writing
        // Every write through it would land at the file's end, not where it is aimed.
        {appending.name(), platform::DiskAccess::read_write, EBADF, 0},
        {appending.name(), platform::DiskAccess::read_write_deferred, EBADF, 0},
        {appending.name(), platform::DiskAccess::read_only, 0, 512},
        {disk.name("@1000"), platform::DiskAccess::read_only, EINVAL, 0},
        {folder.name(), platform::DiskAccess::read_only, EISDIR, 0},
        {pipe_end.name(), platform::DiskAccess::read_only, ENOTBLK, 0},
        {closed_name, platform::DiskAccess::read_only, EBADF, 0},
        {"fd:0", platform::DiskAccess::read_only, EBADF, 0},  // the standard streams are no disk
        {"fd:2", platform::DiskAccess::read_only, EBADF, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto location = platform::resolve_drive(c.name);
        ASSERT_TRUE(location.has_value());
        EXPECT_EQ(location->name, c.name);
        errno = 0;
        const platform::DiskHandle handle = platform::open_drive(*location, c.access);
        if (c.error != 0) {
            EXPECT_EQ(handle, platform::kInvalidDiskHandle);
            EXPECT_EQ(errno, c.error);
            continue;
        }
        ASSERT_NE(handle, platform::kInvalidDiskHandle) << std::strerror(errno);
        EXPECT_EQ(location->path, image);  // what messages and lookups see
        EXPECT_EQ(platform::drive_sector_size(handle), c.sector_size);
        EXPECT_EQ(platform::drive_size(handle), 1 << 20);
        EXPECT_EQ(platform::drive_kind(*location), platform::DriveKind::image_file);
        std::vector<uint8_t> first(512);
        EXPECT_TRUE(platform::seek_drive(handle, 0));
        EXPECT_EQ(platform::read_drive(handle, first.data(), first.size()), 512);
        EXPECT_EQ(first[71], 'i');
        // The lock is the shared file's; letting go of the copy lets go of it.
        EXPECT_TRUE(platform::lock_drive(handle));
        platform::close_drive(handle);
        OpenedFd other(image, O_RDONLY);
        EXPECT_EQ(::flock(other.fd, LOCK_EX | LOCK_NB), 0);
    }
    // Not a number after the prefix: the old rules hold ("fd:x" names nothing).
    EXPECT_FALSE(platform::resolve_drive("fd:x").has_value());
    EXPECT_FALSE(platform::resolve_drive("fd:-3").has_value());
}

TEST(DriveTable, BlockDevicesSortInNaturalOrder) {
    auto sorted = platform::sort_block_device_names({"sdaa", "sdb", "nvme0n1", "sda", "sdz", "loop10", "loop2"});
    std::vector<std::string> expected = {"loop2", "loop10", "nvme0n1", "sda", "sdb", "sdz", "sdaa"};
    EXPECT_EQ(sorted, expected);
}

}  // namespace
