/*
 * Checks that a plan text can make chosen disk calls fail, come up short, give changed bytes or
 * cut the power, and that the counters say what happened. A test sets a plan, makes calls in a
 * known order and compares each result with the place that call takes in the count of its kind.
 * The early tests ask inject_fault directly, the later ones go through the raw-disk calls on a
 * scratch image, and the last ones start this same program again to see plan, depth and counts
 * cross process borders. Plan and counts belong to the process, not to a handle, so one added or
 * moved call shifts what later plan entries hit.
 */
#include "platform/test_hooks/fault_plan.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "platform/raw_disk.h"
#include "tests/support/disk_bytes.h"
#include "tests/support/run_program.h"
#include "tests/support/temp_dir.h"

namespace {

using platform::FaultAction;
using platform::FaultOp;

// The plan outlives a test body, so it is cleared after each test, also when an ASSERT left the
// body early. Otherwise a leftover entry could strike calls of the next test.
class FaultPlanTest : public ::testing::Test {
protected:
    void TearDown() override { platform::clear_fault_plan(); }
};

// The last refused text is the telling one: "write:1" alone would make the first write fail, but
// the bad entry after it refuses the whole text, so that write must proceed. An empty entry
// between two commas is allowed.
TEST_F(FaultPlanTest, PlanTextsAreReadOrRefusedWhole) {
    struct Case {
        const char* plan;
        bool valid;
    } cases[] = {
        {"", true},
        {"write:3", true},
        {"read:2:short", true},
        {"seek:1:fail", true},
        {"1/write:4+", true},
        {"open:1,lock:1,,0/read:7+:short", true},
        {"write", false},
        {"write:0", false},
        {"write:-1", false},
        {"write:x", false},
        {"close:1", false},
        {"write:3:slow", false},
        {"a/write:1", false},
        {"write:1,bogus", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(platform::set_fault_plan(c.plan), c.valid) << c.plan;
        // A refused plan leaves no plan behind: nothing fails.
        if (!c.valid) {
            EXPECT_EQ(platform::inject_fault(FaultOp::write), FaultAction::proceed) << c.plan;
        }
    }
}

// Each kind has its own counter, so the read and the seeks between the writes do not move
// "write:2" away from the second write. An entry without "+" strikes once; with "+" it strikes
// from that place on.
TEST_F(FaultPlanTest, CountsEachKindOnItsOwnAndStrikesTheNthOne) {
    ASSERT_TRUE(platform::set_fault_plan("write:2,read:1:short,seek:2+,lock:1:short,1/open:1"));
    // Cleared so that the EIO expected below can only have been set by the injected failure.
    errno = 0;
    EXPECT_EQ(platform::inject_fault(FaultOp::write), FaultAction::proceed);
    EXPECT_EQ(platform::inject_fault(FaultOp::read), FaultAction::shorten);
    EXPECT_EQ(platform::inject_fault(FaultOp::write), FaultAction::fail);
    EXPECT_EQ(errno, EIO);
    // The third write is past "write:2" and goes through.
    EXPECT_EQ(platform::inject_fault(FaultOp::write), FaultAction::proceed);
    EXPECT_EQ(platform::inject_fault(FaultOp::seek), FaultAction::proceed);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(platform::inject_fault(FaultOp::seek), FaultAction::fail) << "sticky";
    EXPECT_EQ(platform::inject_fault(FaultOp::lock), FaultAction::fail) << "a lock cannot be short";
    EXPECT_EQ(errno, EBUSY);
    EXPECT_EQ(platform::inject_fault(FaultOp::open), FaultAction::proceed) << "entry for depth 1 only";

    auto counts = platform::fault_counts();
    EXPECT_EQ(counts.depth, 0);
    EXPECT_EQ(counts[FaultOp::write], 3);
    EXPECT_EQ(counts[FaultOp::read], 1);
    EXPECT_EQ(counts[FaultOp::seek], 4);
    EXPECT_EQ(counts[FaultOp::lock], 1);
    // The open is counted although its entry is meant for depth 1: counting does not depend on an
    // entry matching.
    EXPECT_EQ(counts[FaultOp::open], 1);
    // One write, one read, three seeks and one lock were struck: 1 + 1 + 3 + 1 = 6.
    EXPECT_EQ(counts.injected, 6);

    // A reset sets the counters back but keeps the plan, so "write:2" strikes the second write
    // again.
    platform::reset_fault_counts();
    EXPECT_EQ(platform::fault_counts()[FaultOp::write], 0);
    EXPECT_EQ(platform::inject_fault(FaultOp::write), FaultAction::proceed);
    EXPECT_EQ(platform::inject_fault(FaultOp::write), FaultAction::fail) << "counting starts again";
}

// The count is halved in units and rounded down: 6144 bytes are three units of 2048, half of that
// is one whole unit, 2048. A single unit therefore gives 0, a short transfer that moves nothing. A
// unit of 0 gives the same result as a unit of 1.
TEST_F(FaultPlanTest, ShortTransfersKeepWholeUnits) {
    EXPECT_EQ(platform::short_count(8192, 2048), 4096u);
    EXPECT_EQ(platform::short_count(6144, 2048), 2048u);
    EXPECT_EQ(platform::short_count(2048, 2048), 0u);
    EXPECT_EQ(platform::short_count(5, 1), 2u);
    EXPECT_EQ(platform::short_count(5, 0), 2u);
}

// The raw-disk primitives on a real image file obey the plan.
TEST_F(FaultPlanTest, RawDiskCallsOnAnImageFileFailOrComeUpShort) {
    testsupport::TempDir dir;
    std::string image = dir.file("disk.img");
    testsupport::write_whole_file(image, std::vector<uint8_t>(8 * 2048, 0x11));
    // The part after the drive prefix is the path of the image, and the number after "@" is its
    // sector size.
    std::string name = "\\\\.\\PhysicalDrive" + image + "@2048";
    void* buffer = platform::allocate_transfer_buffer(8192);
    ASSERT_NE(buffer, nullptr);
    std::memset(buffer, 0x22, 8192);

    // Two entries may name the same kind: the first write comes up short and the second fails. The
    // calls below must keep this order, since each entry is matched by count alone.
    ASSERT_TRUE(platform::set_fault_plan("open:1,lock:1,write:1:short,write:2,seek:2,read:1:short"));
    EXPECT_EQ(platform::open_drive(name, platform::DiskAccess::read_write), platform::kInvalidDiskHandle);
    EXPECT_EQ(platform::error_text(platform::last_error()), std::string(std::strerror(EIO)) + "\n");
    // This is the second open, past "open:1", so the same name now gives a handle.
    auto handle = platform::open_drive(name, platform::DiskAccess::read_write);
    ASSERT_NE(handle, platform::kInvalidDiskHandle);
    EXPECT_FALSE(platform::lock_drive(handle));
    EXPECT_EQ(platform::last_error(), EBUSY);
    EXPECT_TRUE(platform::lock_drive(handle));

    // Half of four sectors is two, so 4096 bytes land and the rest of the image keeps its 0x11.
    EXPECT_EQ(platform::write_drive(handle, buffer, 8192), 4096);
    EXPECT_EQ(platform::write_drive(handle, buffer, 2048), -1);
    EXPECT_TRUE(platform::seek_drive(handle, 0));
    // Only the second seek is struck; the one before it has put the position back to 0 for the
    // read below.
    EXPECT_FALSE(platform::seek_drive(handle, 2048));
    EXPECT_EQ(platform::read_drive(handle, buffer, 8192), 4096);
    platform::close_drive(handle);

    auto bytes = testsupport::read_whole_file(image);
    EXPECT_EQ(bytes[4095], 0x22);
    EXPECT_EQ(bytes[4096], 0x11) << "the short write stopped half-way and the failed one wrote nothing";
    // The open, the lock, two writes, one seek and one read make six. Short transfers count as
    // injected just like failures.
    EXPECT_EQ(platform::fault_counts().injected, 6);
}

// A read that goes on while its caller works takes its places in the plan
// when it starts, in the caller's order, whatever runs while it is under
// way; it gives the bytes and the reason a read_drive would have, on the
// caller's thread.
TEST_F(FaultPlanTest, AReadStartedAheadCountsWhereItStarts) {
    testsupport::TempDir dir;
    std::string image = dir.file("disk.img");
    std::vector<uint8_t> sectors;
    // Sector k - 1 is filled with the value k, so a byte in the buffer tells which sector it came
    // from.
    for (uint8_t k = 1; k <= 4; ++k) sectors.insert(sectors.end(), 2048, k);
    testsupport::write_whole_file(image, sectors);
    const std::string name = "\\\\.\\PhysicalDrive" + image + "@2048";
    auto* buffer = static_cast<uint8_t*>(platform::allocate_transfer_buffer(4096));
    auto* other = static_cast<uint8_t*>(platform::allocate_transfer_buffer(2048));
    ASSERT_NE(buffer, nullptr);
    ASSERT_NE(other, nullptr);
    auto handle = platform::open_drive(name, platform::DiskAccess::read_only);
    // A second handle lets an ordinary read run while the first handle still has its own read
    // under way.
    auto second = platform::open_drive(name, platform::DiskAccess::read_only);
    ASSERT_NE(handle, platform::kInvalidDiskHandle);
    ASSERT_NE(second, platform::kInvalidDiskHandle);

    // Set after both opens, so the plan meets only the seeks and reads below.
    ASSERT_TRUE(platform::set_fault_plan("read:2,read:3:short,seek:3"));
    platform::DriveRead read;
    ASSERT_TRUE(platform::start_read_drive(handle, 2048, buffer, 4096, read));  // seek 1, read 1
    EXPECT_EQ(platform::read_drive(second, other, 2048), -1) << "read 2 is the one after the started read";
    // A marker that finish_read_drive must leave alone when the read was whole; only a short or
    // failed one may replace it.
    errno = ENOSPC;
    EXPECT_EQ(platform::finish_read_drive(read), 4096);
    EXPECT_EQ(platform::last_error(), ENOSPC) << "a whole read leaves the earlier reason";
    // Offset 2048 is sector 1, filled with 2, and the second half of the transfer is sector 2,
    // filled with 3.
    EXPECT_EQ(buffer[0], 2);
    EXPECT_EQ(buffer[4095], 3);

    ASSERT_TRUE(platform::start_read_drive(handle, 0, buffer, 4096, read));  // seek 2, read 3
    // The third read is cut to half of 4096, and the call that finishes it is the one that reports
    // EIO.
    EXPECT_EQ(platform::finish_read_drive(read), 2048);
    EXPECT_EQ(platform::last_error(), EIO);
    EXPECT_FALSE(platform::start_read_drive(handle, 0, buffer, 4096, read));  // seek 3
    EXPECT_EQ(platform::last_error(), EIO);
    // A start that failed leaves nothing to collect, even though the same object held a finished
    // read before.
    EXPECT_EQ(platform::finish_read_drive(read), -1) << "nothing was started";
    EXPECT_EQ(platform::fault_counts().injected, 3);

    platform::close_drive(second);
    platform::close_drive(handle);
    platform::release_transfer_buffer(other, 2048);
    platform::release_transfer_buffer(buffer, 4096);
}

// The power-cut model on an image file: writes through a deferred handle are
// lost when the power goes before a flush (all of them for cut, the later
// half for tear); flushed ones and synchronous ones stay.  A process that
// never reaches its cut point loses its unflushed writes at its end.  A read
// at a corrupt point gives back a changed first byte.
TEST_F(FaultPlanTest, APowerCutLosesWhatWasNotFlushed) {
    testsupport::TempDir dir;
    const std::string image = dir.file("disk.img");
    const std::string name = "\\\\.\\PhysicalDrive" + image + "@2048";
    // Sector 0 synchronously, sector 1 flushed, sectors 2..5 one write each, then a flush.
    auto run = [&](const std::string& plan) {
        // EXPECT_EXIT runs this in a child process, which lays out a fresh image each time; the
        // parent then reads the same file to see what survived.
        testsupport::write_whole_file(image, std::vector<uint8_t>(8 * 2048, 0x11));
        ASSERT_TRUE(platform::set_fault_plan(plan));
        auto* buffer = static_cast<uint8_t*>(platform::allocate_transfer_buffer(2048));
        std::memset(buffer, 0x22, 2048);
        auto sync = platform::open_drive(name, platform::DiskAccess::read_write);
        platform::write_drive(sync, buffer, 2048);
        platform::close_drive(sync);
        auto handle = platform::open_drive(name, platform::DiskAccess::read_write_deferred);
        platform::seek_drive(handle, 2048);
        platform::write_drive(handle, buffer, 2048);
        platform::flush_drive(handle);
        // Counted over both handles these are writes 3 to 6, for sectors 2 to 5, since the
        // synchronous write was the first and sector 1 the second.
        for (int i = 0; i < 4; i++) platform::write_drive(handle, buffer, 2048);
        platform::flush_drive(handle);
        // Reached only when no cut has killed the process, so exit code 0 means that the plan
        // never struck.
        std::exit(0);
    };
    // Gives one mark per sector, judged by its first byte alone: W for the new value, a dash for
    // anything else.
    auto sectors_written = [&] {
        std::vector<uint8_t> bytes = testsupport::read_whole_file(image);
        std::string marks;
        for (size_t at = 0; at < bytes.size(); at += 2048) marks += bytes[at] == 0x22 ? 'W' : '-';
        return marks;
    };
    EXPECT_EXIT(run("flush:2:cut"), testing::KilledBySignal(SIGKILL), "");
    EXPECT_EQ(sectors_written(), "WW------");
    // Of the four writes waiting at the second flush, the tear keeps the earlier two, sectors 2
    // and 3, and loses sectors 4 and 5.
    EXPECT_EXIT(run("flush:2:tear"), testing::KilledBySignal(SIGKILL), "");
    EXPECT_EQ(sectors_written(), "WWWW----");
    // The fifth write is the one for sector 4. Sectors 2 and 3 were written before it but not yet
    // flushed, so they are lost with it.
    EXPECT_EXIT(run("write:5:cut"), testing::KilledBySignal(SIGKILL), "");
    EXPECT_EQ(sectors_written(), "WW------");
    // There are only two flushes, so the cut point is never met and the second flush has already
    // made the last four writes permanent.
    EXPECT_EXIT(run("flush:3:cut"), testing::ExitedWithCode(0), "");
    EXPECT_EQ(sectors_written(), "WWWWWW--");
    EXPECT_EXIT(run("1/flush:1:cut"), testing::ExitedWithCode(0), "");  // another depth's plan: no cut here
    EXPECT_EQ(sectors_written(), "WWWWWW--");

    // A process that ends with writes not flushed loses them when the power goes after it.
    auto unflushed_at_end = [&] {
        testsupport::write_whole_file(image, std::vector<uint8_t>(8 * 2048, 0x11));
        ASSERT_TRUE(platform::set_fault_plan("flush:9:cut"));
        auto* buffer = static_cast<uint8_t*>(platform::allocate_transfer_buffer(2048));
        std::memset(buffer, 0x22, 2048);
        auto handle = platform::open_drive(name, platform::DiskAccess::read_write_deferred);
        platform::write_drive(handle, buffer, 2048);
        std::exit(0);
    };
    EXPECT_EXIT(unflushed_at_end(), testing::ExitedWithCode(0), "");
    EXPECT_EQ(sectors_written(), "--------");

    testsupport::write_whole_file(image, std::vector<uint8_t>(8 * 2048, 0x11));
    ASSERT_TRUE(platform::set_fault_plan("read:2:corrupt"));
    auto handle = platform::open_drive(name, platform::DiskAccess::read_only);
    auto* buffer = static_cast<uint8_t*>(platform::allocate_transfer_buffer(4096));
    EXPECT_EQ(platform::read_drive(handle, buffer, 4096), 4096);
    EXPECT_EQ(buffer[0], 0x11);
    // The corrupt read still reports its full length, so only the data shows it: 0x11 with its
    // bits inverted is 0xEE, and the next byte is unchanged.
    EXPECT_EQ(platform::read_drive(handle, buffer, 4096), 4096);
    EXPECT_EQ(buffer[0], 0x11 ^ 0xFF);
    EXPECT_EQ(buffer[1], 0x11);
    platform::close_drive(handle);
}

// readlink writes no terminating zero, so the string is built from the returned length. On failure
// the result is empty.
std::string this_program() {
    char path[PATH_MAX] = {};
    ssize_t n = ::readlink("/proc/self/exe", path, sizeof path - 1);
    return n > 0 ? std::string(path, n) : std::string();
}

// Run by PlanAndCountsReachChildProcesses in child processes: writes one
// sector of value depth + 1 at sector `depth`, then, in the first child,
// starts itself once more.  Does nothing when run on its own.
TEST(FaultPlanChild, WritesOneSectorAndStartsAGrandchild) {
    const char* image = std::getenv("QUORBEL_FAULT_TEST_IMAGE");
    if (!image) GTEST_SKIP() << "run by FaultPlanTest.PlanAndCountsReachChildProcesses";
    int depth = platform::fault_depth();
    auto handle = platform::open_drive(std::string(image) + "@512", platform::DiskAccess::read_write);
    ASSERT_NE(handle, platform::kInvalidDiskHandle);
    void* buffer = platform::allocate_transfer_buffer(4096);
    std::memset(buffer, depth + 1, 512);
    // Each process writes at its own sector, so the parent can tell from the image whose write
    // landed.
    ASSERT_TRUE(platform::seek_drive(handle, 512 * depth));
    platform::write_drive(handle, buffer, 512);  // the plan decides whether this lands
    platform::close_drive(handle);
    // Only depth 0 starts another process; without this test each one would start the next without
    // end.
    if (depth == 0) {
        auto result = testsupport::run_program(
            {this_program(), "--gtest_filter=FaultPlanChild.WritesOneSectorAndStartsAGrandchild"});
        EXPECT_EQ(result.exit_status, 0) << result.out << result.err;
    }
}

TEST_F(FaultPlanTest, PlanAndCountsReachChildProcesses) {
    testsupport::TempDir dir;
    std::string image = dir.file("disk.img");
    std::string counts = dir.file("counts");
    testsupport::write_whole_file(image, std::vector<uint8_t>(4 * 512, 0));
    auto result = testsupport::run_program(
        {this_program(), "--gtest_filter=FaultPlanChild.WritesOneSectorAndStartsAGrandchild"}, "",
        {{"QUORBEL_FAULT_TEST_IMAGE", image},
         {"QUORBEL_FAULT_PLAN", "1/write:1"},
         {"QUORBEL_FAULT_COUNT", counts},
         {"QUORBEL_FAULT_DEPTH", ""}});
    // The status is 0 although the grandchild's write fails, because the child test does not check
    // what write_drive returns.
    ASSERT_EQ(result.exit_status, 0) << result.out << result.err;

    auto bytes = testsupport::read_whole_file(image);
    EXPECT_EQ(bytes[0], 1) << "the first child (depth 0) wrote";
    EXPECT_EQ(bytes[512], 0) << "the grandchild's write failed by the plan";

    auto lines = platform::read_fault_count_file(counts);
    ASSERT_EQ(lines.size(), 2u);
    // The grandchild ends first.
    EXPECT_EQ(lines[0].depth, 1);
    EXPECT_EQ(lines[0].injected, 1);
    // The first child waits for the grandchild before it ends, so its own line comes second.
    EXPECT_EQ(lines[1].depth, 0);
    EXPECT_EQ(lines[1].injected, 0);
    for (const auto& line : lines) {
        EXPECT_EQ(line[FaultOp::open], 1);
        EXPECT_EQ(line[FaultOp::seek], 1);
        // A write struck by the plan is still counted, so both lines show one write although only
        // one reached the image.
        EXPECT_EQ(line[FaultOp::write], 1);
        EXPECT_EQ(line[FaultOp::read], 0);
    }
}

TEST_F(FaultPlanTest, AMalformedPlanInTheEnvironmentStopsTheProgram) {
    // The filter matches no test, so the status must come from the program refusing the plan by
    // itself, not from a failed test.
    auto result = testsupport::run_program({this_program(), "--gtest_filter=NoSuchTest"}, "",
                                           {{"QUORBEL_FAULT_PLAN", "write:often"}});
    EXPECT_EQ(result.exit_status, 125);
    EXPECT_NE(result.err.find("QUORBEL_FAULT_PLAN"), std::string::npos);
}

}  // namespace
