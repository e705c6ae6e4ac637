// FindIpod over the drive table: lowest index wins, a missing drive ends the
// scan, a refused or unreadable drive is skipped, drive 26 is the last, and
// only "iPod" at byte 71 counts.  It never writes.
#include <sys/stat.h>

#include <string>
#include <vector>

#include "tests/installer/engine_fixture.h"

namespace {

using namespace enginetest;

enum class Drive { plain, ipod, upper, lower, installed, refused, short_read, gap, missing, fifo };

class Discovery : public ::testing::Test {
protected:
    testsupport::TempDir dir;
    EngineSession session{dir};

    // One drive table entry of the given kind, with a file behind it where it has one.
    std::string entry(const testsupport::TempDir& where, Drive kind, int index) {
        std::string path = where.file("drive" + std::to_string(index));
        std::vector<uint8_t> sector(4096, 0);
        auto label = [&sector](const char* text) { std::copy(text, text + 4, sector.begin() + 71); };
        switch (kind) {
            case Drive::gap: return "";
            case Drive::missing: return where.file("no-such-drive");
            case Drive::refused: std::filesystem::create_directory(path); return path;
            case Drive::fifo: ::mkfifo(path.c_str(), 0600); return path;
            case Drive::short_read: sector.resize(1000); label("iPod"); break;
            case Drive::ipod: label("iPod"); break;
            case Drive::upper: label("IPOD"); break;
            case Drive::lower: label("ipod"); break;
            case Drive::installed: {
                sector = testsupport::read_whole_file(template_file());
                sector.resize(4096, 0);
                break;
            }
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
        return FindIpod();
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
        testsupport::TempDir drives;
        EXPECT_EQ(find_with(drives, c.drives), c.expected) << c.what;
    }
}

TEST_F(Discovery, DriveTwentySixIsTheLastOneExamined) {
    std::vector<Drive> drives(26, Drive::plain);
    drives.push_back(Drive::ipod);  // drive 26
    EXPECT_EQ(find_with(dir, drives), 26);

    testsupport::TempDir other;
    drives.back() = Drive::plain;
    drives.push_back(Drive::ipod);  // drive 27
    EXPECT_EQ(find_with(other, drives), -1);
}

TEST_F(Discovery, OnlyReads) {
    session.set_drives(entry(dir, Drive::plain, 0) + ":" + entry(dir, Drive::ipod, 1));
    auto before = disk_state(dir.file("drive1"), 4096);
    auto mtime = std::filesystem::last_write_time(dir.file("drive1"));
    EXPECT_EQ(FindIpod(), 1);
    EXPECT_EQ(disk_state(dir.file("drive1"), 4096), before);
    EXPECT_EQ(std::filesystem::last_write_time(dir.file("drive1")), mtime);
}

}  // namespace
