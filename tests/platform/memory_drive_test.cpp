/*
 * Runs the raw-disk calls against a drive that is only a byte vector, registered under a path and
 * opened through the same open_drive as a real one. The fixture registers the vector before each
 * test, and the tests then look at it directly to see what a call really changed. The drive has to
 * keep the manners of an unbuffered block device: whole sectors, a fixed size, one lock holder and
 * a cache that a power cut can empty. It also keeps a log of operations and obeys the process-wide
 * fault plan.
 */
#include "platform/test_hooks/memory_drive.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "platform/test_hooks/fault_plan.h"
#include "platform/raw_disk.h"
#include "platform/drive_table.h"
#include "tests/support/environment.h"

namespace {

using platform::DiskAccess;
using platform::MemoryEventKind;

// A registered 8-sector drive of 512-byte sectors; bytes are their own index.
class MemoryDriveTest : public ::testing::Test {
protected:
    static constexpr const char* kPath = "/memory/ipod";
    // Registered by address, so writes through a handle show up here at once. The vector must stay
    // in place and keep its size while the path is registered.
    std::vector<uint8_t> bytes = std::vector<uint8_t>(8 * 512);
    alignas(4096) uint8_t buffer[4096] = {};

    void SetUp() override {
        // Cut to a byte, the value starts again after 256 bytes: index 1 holds 7, index 37 holds
        // 259 - 256 = 3, and each sector begins with 0.
        for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(i * 7);
        platform::register_memory_drive(kPath, &bytes, 512);
    }
    // Also runs after the test that has already unregistered the path, so unregistering twice has
    // to do no harm.
    void TearDown() override {
        platform::unregister_memory_drive(kPath);
        platform::clear_fault_plan();
    }
    platform::DiskHandle open(DiskAccess access) {
        return platform::open_drive(std::string("\\\\.\\PhysicalDrive") + kPath, access);
    }
};

TEST_F(MemoryDriveTest, OpensByDriveNameAndByDriveTableEntry) {
    auto handle = open(DiskAccess::read_only);
    ASSERT_NE(handle, platform::kInvalidDiskHandle);
    // Far above any real descriptor, so it can never be closed as one.
    EXPECT_GE(handle, 1 << 30);
    EXPECT_EQ(platform::drive_sector_size(handle), 512);
    // The size is in bytes: eight sectors of 512.
    EXPECT_EQ(platform::drive_size(handle), 4096);
    platform::close_drive(handle);

    // The leading separator leaves entry 0 of the list empty, which puts this path at entry 1, the
    // number in the name opened next.
    testsupport::set_environment("QUORBEL_DRIVES", std::string(1, platform::kDriveListSeparator) + kPath + "@2048");
    handle = platform::open_drive("\\\\.\\PHYSICALDRIVE1", DiskAccess::read_write);
    // Unset before the ASSERT, which would otherwise leave the test with the variable still in
    // place for later ones.
    testsupport::unset_environment("QUORBEL_DRIVES");
    ASSERT_NE(handle, platform::kInvalidDiskHandle);
    EXPECT_EQ(platform::drive_sector_size(handle), 512) << "the registered sector size wins over @N";
    platform::close_drive(handle);
}

TEST_F(MemoryDriveTest, ReadsAndWritesTheCallersBytes) {
    auto handle = open(DiskAccess::read_write);
    ASSERT_TRUE(platform::seek_drive(handle, 1024));
    ASSERT_EQ(platform::read_drive(handle, buffer, 512), 512);
    EXPECT_EQ(0, std::memcmp(buffer, bytes.data() + 1024, 512));

    std::memset(buffer, 0xA5, 1024);
    // The read moved the position from 1024 to 1536, so these two sectors end at 2559. The bytes
    // on either side, 1535 and 2560, must keep their old values.
    ASSERT_EQ(platform::write_drive(handle, buffer, 1024), 1024);  // at 1536, after the read
    EXPECT_EQ(bytes[1535], static_cast<uint8_t>(1535 * 7));
    EXPECT_EQ(bytes[1536], 0xA5);
    EXPECT_EQ(bytes[2559], 0xA5);
    EXPECT_EQ(bytes[2560], static_cast<uint8_t>(2560 * 7));
    platform::close_drive(handle);
}

// Reads and writes differ at the end of the drive: a read there gives 0 bytes like an end of file,
// while a write is refused with ENOSPC. A transfer that starts inside and runs over is cut to the
// part that fits: from 3584 only 512 bytes are left of 4096.
TEST_F(MemoryDriveTest, BehavesLikeAnUnbufferedBlockDevice) {
    auto reader = open(DiskAccess::read_only);
    auto writer = open(DiskAccess::read_write);
    const std::vector<uint8_t> before = bytes;
    struct Case {
        const char* what;
        platform::DiskHandle handle;
        bool write;
        int64_t offset;
        size_t count;
        int64_t result;
        int error;
    } cases[] = {
        {"read of part of a sector", reader, false, 0, 100, -1, EINVAL},
        {"read at an unaligned place", reader, false, 100, 512, -1, EINVAL},
        {"read running past the end", reader, false, 3584, 1024, 512, 0},
        {"read at the end", reader, false, 4096, 512, 0, 0},
        {"write on a read-only handle", reader, true, 0, 512, -1, EBADF},
        {"write of part of a sector", writer, true, 512, 10, -1, EINVAL},
        {"write starting at the end", writer, true, 4096, 512, -1, ENOSPC},
        {"write far past the end", writer, true, int64_t{1} << 40, 512, -1, ENOSPC},
    };
    for (const auto& c : cases) {
        // The seek succeeds even to an unaligned place or far past the end; it is the transfer
        // that is refused. Only a negative offset fails in the seek itself, as checked further
        // down.
        ASSERT_TRUE(platform::seek_drive(c.handle, c.offset)) << c.what;
        errno = 0;
        int64_t result = c.write ? platform::write_drive(c.handle, buffer, c.count)
                                 : platform::read_drive(c.handle, buffer, c.count);
        EXPECT_EQ(result, c.result) << c.what;
        // The reason is compared only for refused calls, since a successful one need not touch it.
        if (c.result < 0) {
            EXPECT_EQ(platform::last_error(), c.error) << c.what;
        }
    }
    EXPECT_EQ(bytes, before) << "no refused transfer touched the drive";

    std::memset(buffer, 0xEE, 1024);
    ASSERT_TRUE(platform::seek_drive(writer, 3584));
    EXPECT_EQ(platform::write_drive(writer, buffer, 1024), 512) << "a write running past the end is short";
    EXPECT_EQ(bytes.size(), 4096u) << "the drive never grows";
    EXPECT_EQ(bytes[4095], 0xEE);
    EXPECT_FALSE(platform::seek_drive(writer, -512));
    platform::close_drive(reader);
    platform::close_drive(writer);
}

// The lock belongs to a handle, not to the process: the second handle is refused although the same
// process holds the first. A read-only handle can take it too.
TEST_F(MemoryDriveTest, OneHandleAtATimeHoldsTheLock) {
    auto first = open(DiskAccess::read_only);
    auto second = open(DiskAccess::read_write);
    ASSERT_TRUE(platform::lock_drive(first));
    EXPECT_FALSE(platform::lock_drive(second));
    EXPECT_EQ(platform::last_error(), EBUSY);
    platform::close_drive(first);  // closing gives the lock up
    EXPECT_TRUE(platform::lock_drive(second));
    EXPECT_TRUE(platform::unlock_drive(second));
    platform::close_drive(second);
    // A closed handle is refused as a bad one, with EBADF and not with EBUSY.
    EXPECT_FALSE(platform::lock_drive(second));
    EXPECT_EQ(platform::last_error(), EBADF);
}

TEST_F(MemoryDriveTest, LogsEveryOperationAndHonoursTheFaultPlan) {
    auto handle = open(DiskAccess::read_write);
    // Set after the open, so the plan meets only the calls that follow.
    ASSERT_TRUE(platform::set_fault_plan("write:2:short,read:2"));
    ASSERT_TRUE(platform::lock_drive(handle));
    ASSERT_EQ(platform::read_drive(handle, buffer, 512), 512);
    ASSERT_EQ(platform::write_drive(handle, buffer, 512), 512);
    // Four sectors are asked for and two are written, starting at 1024 where the first write
    // ended.
    ASSERT_EQ(platform::write_drive(handle, buffer, 2048), 1024);  // half of it, whole sectors
    ASSERT_EQ(platform::read_drive(handle, buffer, 512), -1);
    EXPECT_EQ(platform::last_error(), EIO);
    platform::close_drive(handle);

    const auto& log = platform::memory_drive_log(kPath);
    // Open, lock, read, write, write and read make six; the close is not logged.
    ASSERT_EQ(log.size(), 6u);
    EXPECT_EQ(log[0].kind, MemoryEventKind::open);
    EXPECT_EQ(log[1].kind, MemoryEventKind::lock);
    EXPECT_EQ(log[3].kind, MemoryEventKind::write);
    EXPECT_EQ(log[3].offset, 512);
    EXPECT_FALSE(log[3].failed_or_short());
    // A short write keeps its full request in the log and shows the loss only in the result.
    EXPECT_EQ(log[4].offset, 1024);
    EXPECT_EQ(log[4].requested, 2048);
    EXPECT_EQ(log[4].result, 1024);
    EXPECT_TRUE(log[4].injected);
    EXPECT_TRUE(log[5].failed_or_short());
    EXPECT_TRUE(log[5].injected);
    platform::clear_memory_drive_log(kPath);
    EXPECT_TRUE(platform::memory_drive_log(kPath).empty());
}

// A deferred handle's writes stay in the drive's volatile cache until a
// flush: a cut of the power undoes them (a tear only the later half of them),
// newest first, while flushed and synchronous writes stay.
TEST_F(MemoryDriveTest, APowerCutUndoesTheWritesNotFlushed) {
    const std::vector<uint8_t> original = bytes;
    // The test flushes once, so this cut point is never reached; the power is cut by the direct
    // calls below.
    ASSERT_TRUE(platform::set_fault_plan("flush:99:cut"));
    auto deferred = open(DiskAccess::read_write_deferred);
    std::memset(buffer, 0xEE, 512);
    auto write_sector = [&](platform::DiskHandle handle, int sector) {
        ASSERT_TRUE(platform::seek_drive(handle, sector * 512));
        ASSERT_EQ(platform::write_drive(handle, buffer, 512), 512);
    };
    write_sector(deferred, 0);
    ASSERT_TRUE(platform::flush_drive(deferred));
    // Four writes wait in the cache, and sector 2 is written twice so that a tear can fall between
    // its two writes.
    for (int sector : {1, 2, 2, 3}) write_sector(deferred, sector);
    auto synchronous = open(DiskAccess::read_write);
    // Written last but through a synchronous handle, so it never waits in the cache and does not
    // count among the later half.
    write_sector(synchronous, 7);

    platform::lose_unflushed_writes(true);  // the later two (sectors 2 and 3) are lost
    auto sector_is_new = [&](int sector) { return bytes[sector * 512] == 0xEE; };
    EXPECT_TRUE(sector_is_new(0));
    EXPECT_TRUE(sector_is_new(1));
    // Undoing the second write of sector 2 brings back what it had replaced, and that was already
    // the new value from the first write.
    EXPECT_TRUE(sector_is_new(2)) << "the first write of sector 2 had reached the medium";
    EXPECT_FALSE(sector_is_new(3));
    EXPECT_TRUE(sector_is_new(7));

    write_sector(deferred, 4);
    write_sector(deferred, 5);
    // Without the tear both waiting writes are undone, so sectors 4 and 5 hold their first bytes
    // again.
    platform::lose_unflushed_writes(false);
    EXPECT_TRUE(std::equal(bytes.begin() + 4 * 512, bytes.begin() + 6 * 512, original.begin() + 4 * 512));
    const auto& log = platform::memory_drive_log(kPath);
    // Losing the cache is not logged as a flush, so only the one real flush is found.
    EXPECT_EQ(std::count_if(log.begin(), log.end(), [](const auto& e) { return e.kind == MemoryEventKind::flush; }), 1);
    platform::close_drive(deferred);
    platform::close_drive(synchronous);
}

// Once unregistered, the same name is looked up as an ordinary file, and as none exists there the
// open fails with ENOENT.
TEST_F(MemoryDriveTest, AnUnregisteredPathIsTheFileSystemsAgain) {
    platform::unregister_memory_drive(kPath);
    EXPECT_EQ(open(DiskAccess::read_only), platform::kInvalidDiskHandle);
    EXPECT_EQ(platform::last_error(), ENOENT);
}

}  // namespace
