// The disk layer of skarpel over image files and a real loop device: opening
// with the lock, its refusals and their texts, positions past the 32-bit
// seek, transfers and the handle being released on every failed open.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "patcher/disk_access.h"
#include "tests/patcher/skarpel_run.h"
#include "tests/support/captured_output.h"
#include "tests/support/disk_bytes.h"
#include "tests/support/loop_device.h"
#include "tests/support/temp_dir.h"

namespace {

using testsupport::capture;
using testsupport::Output;

// The directory iterator holds a descriptor of its own, which is counted too. That happens on each
// call, so compare two results and do not rely on the number itself.
int open_descriptors() {
    int count = 0;
    for (auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) (void)entry, count++;
    return count;
}

// Works on the disk layer inside the test process. `ipod` is the record under test, and `other`
// names the same disk so that a test can hold the lock with one record while opening with the
// other.
class DiskAccess : public skarpel_test::SkarpelRun {
protected:
    void SetUp() override {
        image = dir.file("disk.img");
        std::vector<uint8_t> bytes(8 * 2048);
        // Fills each of the eight sectors with its index plus one, so a single byte tells which
        // sector was read: sector 3 holds 4s, for example.
        for (size_t i = 0; i < bytes.size(); i++) bytes[i] = static_cast<uint8_t>(i / 2048 + 1);
        testsupport::write_whole_file(image, bytes);
        use_disk(image + "@2048");
    }
    void TearDown() override {
        // Runs after every test, including those that never opened `other` or have already closed
        // it.
        ipod_close(&other.disk);
        // The variable belongs to the whole process and would otherwise reach the tests that run
        // after this one.
        unsetenv("QUORBEL_DRIVES");
    }
    // Both records name the disk at `path`.
    void use_disk(const std::string& path) {
        name_disk(path);
        disk_set_drive_name(&other.disk, path);
    }

    std::string image;
    ipod_device other;
};

TEST_F(DiskAccess, BufferIsPageAlignedAndZeroFilled) {
    EXPECT_EQ(reinterpret_cast<uintptr_t>(buffer()) % 4096, 0u);
    // A separate buffer is used because the contents of a new allocation are what is being
    // checked.
    TransferBuffer fresh;
    ASSERT_TRUE(fresh.allocate(65536));
    for (int i = 0; i < 65536; i++) ASSERT_EQ(fresh.data()[i], 0) << i;
}

TEST_F(DiskAccess, OpensReadsAndWritesWholeSectors) {
    ASSERT_EQ(ipod_open(&ipod.disk, 0), 0);
    EXPECT_EQ(ipod.disk.sector_size, 2048);
    // The first read after the open is at offset 0.
    ASSERT_EQ(ipod_read(&ipod.disk, buffer(), 2048), 2048);
    EXPECT_EQ(buffer()[0], 1);
    ASSERT_EQ(ipod_seek(&ipod.disk, 3 * 2048), 0);
    // Two sectors in one transfer: the first half must come from sector 3 and the second from
    // sector 4.
    ASSERT_EQ(ipod_read(&ipod.disk, buffer(), 4096), 4096);
    EXPECT_EQ(buffer()[0], 4);
    EXPECT_EQ(buffer()[2048], 5);

    // Writing needs this second open. The sector size is checked again because the reopened record
    // must still carry it.
    ASSERT_EQ(ipod_reopen_rw(&ipod.disk), 0);
    EXPECT_EQ(ipod.disk.sector_size, 2048);
    std::memset(buffer(), 0xAB, 2048);
    ASSERT_EQ(ipod_seek(&ipod.disk, 2 * 2048), 0);
    ASSERT_EQ(ipod_write(&ipod.disk, buffer(), 2048), 2048);
    EXPECT_EQ(ipod_close(&ipod.disk), 0);
    // The ranges straddle both edges of sector 2. The byte before it is still 2 and the byte after
    // it still 4, so exactly one sector was written.
    EXPECT_EQ(testsupport::read_file_bytes(image, 2 * 2048 - 1, 3), (std::vector<uint8_t>{2, 0xAB, 0xAB}));
    EXPECT_EQ(testsupport::read_file_bytes(image, 3 * 2048 - 1, 2), (std::vector<uint8_t>{0xAB, 4}));
}

TEST_F(DiskAccess, ReadAtTheEndReturnsTheShorterCountQuietly) {
    ASSERT_EQ(ipod_open(&ipod.disk, 0), 0);
    // Sector 7 is the last one, so of the 4096 bytes asked for only 2048 are left.
    ASSERT_EQ(ipod_seek(&ipod.disk, 7 * 2048), 0);
    auto o = capture([&] { return ipod_read(&ipod.disk, buffer(), 4096); });
    EXPECT_EQ(o.result, 2048);
    EXPECT_EQ(o.out + o.err, "");
}

TEST_F(DiskAccess, OpenOfAMissingDriveReportsUnlessSilent) {
    // Drive 0 is the image, drive 1 an empty entry and drive 2 a path with no file behind it,
    // while drive 3 lies past the end of the table. Only drive 2 has a path to add to the message.
    setenv("QUORBEL_DRIVES", (image + "@2048::" + dir.file("absent.img")).c_str(), 1);
    // The disk layer's line, then the disk's name (and its path, where it has one).
    struct Case {
        const char* name;
        std::string named;
    } cases[] = {
        {"\\\\.\\PhysicalDrive1", "\\\\.\\PhysicalDrive1"},
        {"\\\\.\\PhysicalDrive2", "\\\\.\\PhysicalDrive2 (" + dir.file("absent.img") + ")"},
        {"\\\\.\\PhysicalDrive3", "\\\\.\\PhysicalDrive3"},
        {"\\\\.\\PhysicalDriveabc", "\\\\.\\PhysicalDriveabc"},
    };
    for (const auto& [name, named] : cases) {
        disk_set_drive_name(&ipod.disk, name);
        auto loud = capture([&] { return ipod_open(&ipod.disk, 0); });
        EXPECT_EQ(loud.result, -1) << name;
        EXPECT_EQ(loud.out, " Error opening disk: No such file or directory\n") << name;
        EXPECT_EQ(loud.err, "[ERR]  Could not open " + named + "\n") << name;
        // The second argument asks for silence: the result stays -1 but neither stream gets any
        // text.
        auto quiet = capture([&] { return ipod_open(&ipod.disk, 1); });
        EXPECT_EQ(quiet.result, -1) << name;
        EXPECT_EQ(quiet.out + quiet.err, "") << name;
    }
}

TEST_F(DiskAccess, LockRefusalReleasesTheHandle) {
    ASSERT_EQ(ipod_open(&other.disk, 0), 0);
    // Counted while `other` is already open, so any increase later comes from a refused open that
    // kept its descriptor.
    int before = open_descriptors();
    auto o = capture([&] { return ipod_open(&ipod.disk, 0); });
    EXPECT_EQ(o.result, -1);
    EXPECT_EQ(o.out, " Error locking disk: Device or resource busy\n");
    EXPECT_EQ(ipod.disk.handle, platform::kInvalidDiskHandle);
    EXPECT_EQ(open_descriptors(), before);

    auto quiet = capture([&] { return ipod_open(&ipod.disk, 1); });
    EXPECT_EQ(quiet.result, -1);
    EXPECT_EQ(quiet.out, "");

    // The reopen for writing is refused the same way while another holds the disk.
    auto reopen = capture([&] { return ipod_reopen_rw(&ipod.disk); });
    EXPECT_EQ(reopen.result, -1);
    EXPECT_EQ(reopen.out, " Error locking disk: Device or resource busy\n");
    EXPECT_EQ(ipod.disk.handle, platform::kInvalidDiskHandle);
    EXPECT_EQ(open_descriptors(), before);

    // Once the holder closes, the disk opens again.
    ipod_close(&other.disk);
    EXPECT_EQ(ipod_open(&ipod.disk, 0), 0);
}

TEST_F(DiskAccess, LockHeldByAnotherProcessIsRefused) {
    // The child writes one byte once it holds the lock, so the parent cannot try its open too
    // early.
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    pid_t child = fork();
    // The child leaves through _exit, which keeps it from running the test program's own cleanup.
    // If it fails before writing, the pipe closes and the parent's read returns 0 instead of
    // waiting for ever, provided the parent has closed its own write end.
    if (child == 0) {  // holds the flock through its own open file until it is killed
        int held = ::open(image.c_str(), O_RDONLY);
        if (held < 0 || flock(held, LOCK_EX) != 0) _exit(1);
        if (write(ready[1], "x", 1) != 1) _exit(1);
        for (;;) pause();
    }
    ::close(ready[1]);
    char c = 0;
    ASSERT_EQ(read(ready[0], &c, 1), 1);
    ::close(ready[0]);
    auto o = capture([&] { return ipod_open(&ipod.disk, 0); });
    // The child is ended and collected before the results are checked, so a failed check leaves no
    // process holding the lock.
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
    EXPECT_EQ(o.result, -1);
    EXPECT_EQ(o.out, " Error locking disk: Device or resource busy\n");
}

// A sector size no disk has is refused with the drive's entry, before it is opened.
TEST_F(DiskAccess, UnusableSectorSizeIsRefusedAtTheOpen) {
    use_disk(image + "@1000");
    // Nothing may be opened for a refused entry, so the count has to be the same afterwards.
    int before = open_descriptors();
    auto o = capture([&] { return ipod_open(&ipod.disk, 0); });
    EXPECT_EQ(o.result, -1);
    EXPECT_EQ(o.out, " Error opening disk: Invalid argument\n");
    EXPECT_EQ(o.err, "[ERR]  Could not open " + image + "@1000 (" + image +
                         "): its sector size (after \"@\") must be a power of two from 512 to 4096\n");
    EXPECT_EQ(ipod.disk.handle, platform::kInvalidDiskHandle);
    EXPECT_EQ(open_descriptors(), before);
}

TEST_F(DiskAccess, SeeksOutsideTheSigned32BitRangeFail) {
    ASSERT_EQ(ipod_open(&ipod.disk, 0), 0);
    // 0x7FFFF800 is 2^31 - 2048, the last whole sector a signed 32-bit offset can reach; it
    // succeeds although the file is only 16384 bytes long. 0x100000000 would turn into 0 if cut to
    // 32 bits and seem to succeed, so it must be refused on its full value.
    struct Case {
        int64_t offset;
        int result;
        const char* out;
    } cases[] = {
        {0x7FFFF800, 0, ""},
        {0x80000000, -1, " Seek error Value too large for defined data type\n"},
        {0x100000000, -1, " Seek error Value too large for defined data type\n"},
        {-2048, -1, " Seek error Invalid argument\n"},
    };
    for (const Case& c : cases) {
        auto o = capture([&] { return ipod_seek(&ipod.disk, c.offset); });
        EXPECT_EQ(o.result, c.result) << c.offset;
        EXPECT_EQ(o.out, c.out) << c.offset;
    }
}

TEST_F(DiskAccess, TransfersWithoutABufferOrPastItFailWithoutTouchingMemory) {
    ASSERT_EQ(ipod_open(&ipod.disk, 0), 0);
    auto no_buffer = capture([&] { return ipod_read(&ipod.disk, nullptr, 2048); });
    EXPECT_EQ(no_buffer.result, -1);
    EXPECT_EQ(no_buffer.out, " Error reading from disk: Bad address\n");

    // A read that would run past the 8 MiB buffer is refused before it starts.
    auto past = capture([&] { return ipod_read(&ipod.disk, buffer() + BUFFER_SIZE - 2048, 4096); });
    EXPECT_EQ(past.result, -1);
    EXPECT_EQ(past.out, " Error reading from disk: Invalid argument\n");

    // The disk is opened for writing first, so that the refusal below comes from the range check
    // and not from a read-only handle.
    ASSERT_EQ(ipod_reopen_rw(&ipod.disk), 0);
    auto write_past = capture([&] { return ipod_write(&ipod.disk, buffer() + 2048, BUFFER_SIZE); });
    EXPECT_EQ(write_past.result, -1);
    EXPECT_EQ(write_past.out, " Error writing to disk: Invalid argument\n");
    ipod_close(&ipod.disk);
    // The size is unchanged, so the refused write did not extend the file.
    EXPECT_EQ(testsupport::file_size(image), 8u * 2048);
}

TEST_F(DiskAccess, AnUnalignedTransferFailsInThePlatformCall) {
    // On a real loop device the unbuffered open refuses a transfer that is not whole sectors.
    QUORBEL_REQUIRE_LOOP(loop, image, 2048);
    use_disk(loop->path());
    ASSERT_EQ(ipod_open(&ipod.disk, 0), 0);
    EXPECT_EQ(ipod.disk.sector_size, 2048);
    // The buffer's address is page aligned, which leaves the length, a quarter of a sector, as the
    // reason for the failure.
    auto o = capture([&] { return ipod_read(&ipod.disk, buffer(), 512); });
    EXPECT_EQ(o.result, -1);
    EXPECT_EQ(o.out, " Error reading from disk: Invalid argument\n");
    // The record must stay usable after the failed read: sector 1 still gives its 2s.
    ASSERT_EQ(ipod_seek(&ipod.disk, 2048), 0);
    ASSERT_EQ(ipod_read(&ipod.disk, buffer(), 2048), 2048);
    EXPECT_EQ(buffer()[0], 2);
}

TEST_F(DiskAccess, AMountedOrClaimedBlockDeviceIsRefused) {
    QUORBEL_REQUIRE_LOOP(loop, image, 2048);
    use_disk(loop->path());
    // The kernel's exclusive claim, as a mounted partition holds it.
    int claim = ::open(loop->path().c_str(), O_RDONLY | O_EXCL | O_CLOEXEC);
    // O_EXCL without O_CREAT claims a block device for one holder. If the claim fails, the open
    // below would have nothing to be refused by, so the test stops here.
    ASSERT_GE(claim, 0);
    auto o = capture([&] { return ipod_open(&ipod.disk, 0); });
    ::close(claim);
    EXPECT_EQ(o.result, -1);
    EXPECT_EQ(o.out, " Error locking disk: Device or resource busy\n");
    EXPECT_EQ(ipod.disk.handle, platform::kInvalidDiskHandle);
    // With the claim closed the same record opens, so the refusal came from the claim and left
    // nothing behind that blocks a new try.
    EXPECT_EQ(ipod_open(&ipod.disk, 0), 0);
}

}  // namespace
