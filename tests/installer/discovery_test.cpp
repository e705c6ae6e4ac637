// FindIpod over the drive table: lowest index wins, a missing drive ends the
// scan, a refused or unreadable drive is skipped, drive 26 is the last, and
// only "iPod" at byte 71 counts.  It never writes.
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "tests/installer/engine_fixture.h"

namespace {

using namespace enginetest;

enum class Drive { plain, ipod, upper, lower, installed, refused, short_read, gap, missing, mac_ipod, mac_disk, fifo };

// An Apple partition map with 2048-byte blocks: the map itself, then a
// partition of the given type.
std::vector<uint8_t> apple_map(const char* second_type) {
    // Four blocks of 2048 bytes: the header in block 0, the two entries and one left zero. Numbers
    // in an Apple map are big-endian, so 0x08 in byte 2 with a zero behind it reads 0x0800, and
    // the 2 in byte 7 of an entry is the low byte of a 32-bit count.
    std::vector<uint8_t> bytes(4 * 2048, 0);
    bytes[0] = 'E', bytes[1] = 'R', bytes[2] = 0x08;  // block size 0x0800
    auto entry = [&bytes](int block, const char* type) {
        uint8_t* at = bytes.data() + block * 2048;
        at[0] = 'P', at[1] = 'M', at[7] = 2;  // two entries
        // The type is copied without a terminating zero; the zeroed buffer supplies it.
        std::copy(type, type + std::strlen(type), at + 0x30);
    };
    entry(1, "Apple_partition_map");
    entry(2, second_type);
    return bytes;
}

class Discovery : public ::testing::Test {
protected:
    testsupport::TempDir dir;
    // Built from dir, so it has to be declared after it: members are initialised in the order of
    // their declaration.
    EngineSession session{dir};

    // One drive table entry of the given kind, with a file behind it where it has one.
    std::string entry(const testsupport::TempDir& where, Drive kind, int index) {
        std::string path = where.file("drive" + std::to_string(index));
        std::vector<uint8_t> sector(4096, 0);
        auto label = [&sector](const char* text) { std::copy(text, text + 4, sector.begin() + 71); };
        switch (kind) {
            // An empty entry leaves two colons side by side in the table that find_with joins, so
            // the drives behind it keep their numbers.
            case Drive::gap: return "";
            case Drive::missing: return where.file("no-such-drive");
            // A directory, because the permission bits of a file would not stop a test that runs
            // as root.
            case Drive::refused: std::filesystem::create_directory(path); return path;
            case Drive::fifo: ::mkfifo(path.c_str(), 0600); return path;
            // Cut to 1000 bytes, less than one sector, yet with the label in place at byte 71:
            // only the short read can make the scan pass it by.
            case Drive::short_read: sector.resize(1000); label("iPod"); break;
            case Drive::ipod: label("iPod"); break;
            case Drive::upper: label("IPOD"); break;
            case Drive::lower: label("ipod"); break;
            case Drive::installed: {
                // No label is written here; the template's own bytes must carry it for the
                // installed iPod to be found again.
                sector = testsupport::read_whole_file(template_file());
                sector.resize(4096, 0);
                break;
            }
            case Drive::mac_ipod: sector = apple_map("Apple_MDFW"); break;
            case Drive::mac_disk: sector = apple_map("Apple_HFS"); break;
            case Drive::plain: break;
        }
        testsupport::write_whole_file(path, sector);
        return path + "@2048";
    }

    int find_with(const testsupport::TempDir& where, const std::vector<Drive>& drives) {
        std::string table;
        for (size_t i = 0; i < drives.size(); ++i)
            table += (i ? ":" : "") + entry(where, drives[i], static_cast<int>(i));
        session.set_drives(table);
        return FindIpod(session);
    }
};

TEST_F(Discovery, FollowsTheScanRules) {
    struct Case {
        const char* what;
        std::vector<Drive> drives;
        int expected;
    };
    const std::vector<Case> cases = {
        {"an iPod on drive 0 is 0, not 'none'", {Drive::ipod}, 0},
        {"the lowest of two iPods wins", {Drive::plain, Drive::ipod, Drive::ipod}, 1},
        {"a gap ends the scan", {Drive::plain, Drive::gap, Drive::ipod}, -1},
        {"a drive that does not exist ends the scan", {Drive::plain, Drive::missing, Drive::ipod}, -1},
        {"a refused drive is skipped", {Drive::refused, Drive::ipod}, 1},
        {"a FIFO is skipped without waiting for a writer", {Drive::fifo, Drive::ipod}, 1},
        {"an unreadable first sector is skipped", {Drive::short_read, Drive::ipod}, 1},
        {"capitals are no match", {Drive::upper}, -1},
        {"small letters are no match", {Drive::lower, Drive::plain}, -1},
        {"an installed iPod is found again", {Drive::plain, Drive::installed}, 1},
        {"no drives at all", {}, -1},
    };
    for (const Case& c : cases) {
        // A fresh folder for each case, since entry() names files by index alone: a directory or
        // FIFO left as drive0 would stand in the way of the next case's file.
        testsupport::TempDir drives;
        EXPECT_EQ(find_with(drives, c.drives), c.expected) << c.what;
    }
}

// With no iPod found, discovery says why when it can: the designed "iPod is
// not found" alone leaves a user of a Mac-formatted iPod, or one without the
// rights to open disks, without a clue.
TEST_F(Discovery, SaysWhyNoIpodWasFound) {
    struct Case {
        const char* what;
        std::vector<Drive> drives;
        const char* reason;  // empty: no reason
    };
    const std::vector<Case> cases = {
        {"a Mac-formatted iPod", {Drive::plain, Drive::mac_ipod}, "/drive1 is formatted for the Mac"},
        {"an Apple map without the firmware partition is no iPod", {Drive::mac_disk}, ""},
        {"nothing like an iPod", {Drive::plain, Drive::refused}, ""},
    };
    for (const Case& c : cases) {
        testsupport::TempDir drives;
        EXPECT_EQ(find_with(drives, c.drives), -1) << c.what;
        // Searching for an empty text succeeds anywhere, so a case without a reason needs the
        // comparison with "".
        if (*c.reason == 0)
            EXPECT_EQ(IpodNotFoundReason(session), "") << c.what;
        else
            EXPECT_NE(IpodNotFoundReason(session).find(c.reason), std::string::npos) << c.what << ": "
                << IpodNotFoundReason(session);
    }
    // The scan meets the Mac-formatted iPod first and then a usable one; the reason must not be
    // left standing once an iPod is found.
    EXPECT_EQ(find_with(dir, {Drive::mac_ipod, Drive::ipod}), 1);
    EXPECT_EQ(IpodNotFoundReason(session), "");
}

TEST_F(Discovery, AnOrdinaryUserIsToldToRunAsRoot) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to become an ordinary user";
    // The entry is a proper iPod, so the -1 can come only from the lost rights.
    session.set_drives(entry(dir, Drive::ipod, 0));
    const std::string said =
        SaidAsNobody([this] { return std::to_string(FindIpod(session)) + " " + IpodNotFoundReason(session); });
    EXPECT_EQ(said, "-1 the disks could not be opened (Permission denied): quorbel-installer needs to run as root to "
                    "find and change the iPod");
}

TEST_F(Discovery, DriveTwentySixIsTheLastOneExamined) {
    // Indexes 0 to 25 are plain, so the iPod pushed next is drive 26, the 27th entry.
    std::vector<Drive> drives(26, Drive::plain);
    drives.push_back(Drive::ipod);  // drive 26
    EXPECT_EQ(find_with(dir, drives), 26);

    testsupport::TempDir other;
    // Index 26 becomes plain and the iPod moves to 27, one past the last drive looked at.
    drives.back() = Drive::plain;
    drives.push_back(Drive::ipod);  // drive 27
    EXPECT_EQ(find_with(other, drives), -1);
}

TEST_F(Discovery, OnlyReads) {
    session.set_drives(entry(dir, Drive::plain, 0) + ":" + entry(dir, Drive::ipod, 1));
    auto before = disk_state(dir.file("drive1"), 4096);
    // The time catches a write that puts back the same bytes, which the comparison of contents
    // would miss.
    auto mtime = std::filesystem::last_write_time(dir.file("drive1"));
    EXPECT_EQ(FindIpod(session), 1);
    EXPECT_EQ(disk_state(dir.file("drive1"), 4096), before);
    EXPECT_EQ(std::filesystem::last_write_time(dir.file("drive1")), mtime);
}

}  // namespace
