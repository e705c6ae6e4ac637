// PrepareSectorZero, BackUpSystemArea and WriteImageToDevice: the new sector
// zero carries the iPod's own data partition and nothing else of the old one;
// every check that can refuse the install refuses before anything reaches the
// disk, and sector zero is written only behind a backup of this install.
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <functional>
#include <string>

#include "installer/payload_set.h"
#include "tests/installer/engine_fixture.h"
#include "tests/support/checkers.h"
#include "tests/support/disk_bytes.h"
#include "tests/support/run_program.h"
#include "tests/support/temp_dir.h"

namespace {

using namespace enginetest;
using testsupport::IpodImageSpec;

constexpr uint64_t kDiskBytes = 100ull << 20;  // 51,200 sectors: room for the Linux partition

class SectorZero : public EngineTest {
public:

    void make_ipod(const IpodImageSpec& spec, const std::string& sector_size = "@2048") {
        testsupport::build_ipod_image(disk, spec);
        session.set_drives(disk + sector_size);
    }

    // The template with start and count spliced in at 470.
    // The backup, then the write of sector zero, as the install sequence runs
    // them: 1 when both succeed.
    int back_up_and_write(const installer::IpodDrive& ipod) {
        if (BackUpSystemArea(session, ipod) != 1) return 0;
        return WriteImageToDevice(session, ipod);
    }

    static std::vector<uint8_t> template_with(uint32_t start, uint32_t count) {
        std::vector<uint8_t> sector = testsupport::read_whole_file(template_file());
        testsupport::put_le32(sector, 470, start);
        testsupport::put_le32(sector, 474, count);
        return sector;
    }
};

TEST_F(SectorZero, CarriesTheIpodsOwnDataPartitionAndNothingElseOfTheOldSector) {
    IpodImageSpec spec = ipod_spec(kDiskBytes);
    spec.partitions[1] = {50000, 1200, 0x0C};
    make_ipod(spec);
    // Old bytes the new sector must not keep: another status and CHS in entry 2,
    // and text behind the boot record.
    testsupport::write_file_bytes(disk, 462, {0x80, 0x11, 0x22, 0x33});
    testsupport::write_file_bytes(disk, 600, std::vector<uint8_t>(1000, 0xEE));
    const std::string rest_before = testsupport::digest_of_range(disk, 2048, kDiskBytes - 2048);

    ASSERT_EQ(PrepareSectorZero(session, table_drive(0)), 1) << InstallFailureReason(session);
    ASSERT_EQ(back_up_and_write(table_drive(0)), 1) << InstallFailureReason(session);

    EXPECT_EQ(testsupport::read_file_bytes(disk, 0, 2048), template_with(50000, 1200));
    EXPECT_EQ(testsupport::digest_of_range(disk, 2048, kDiskBytes - 2048), rest_before);
    EXPECT_EQ(testsupport::file_size(disk), kDiskBytes);
    EXPECT_GE(session.pumps, 2);  // the backup and the write each pump once
    EXPECT_TRUE(InstallFailureReason(session).empty());

    // An independent reader sees the three partitions where they belong.
    testsupport::ProgramResult dump = testsupport::sfdisk_dump(disk);
    ASSERT_EQ(dump.exit_status, 0) << dump.err;
    EXPECT_NE(dump.out.find("start=          63, size=       32067, type=0"), std::string::npos) << dump.out;
    EXPECT_NE(dump.out.find("start=       50000, size=        1200, type=b"), std::string::npos) << dump.out;
    EXPECT_NE(dump.out.find("start=       32130, size=       16065, type=83"), std::string::npos) << dump.out;

    EXPECT_EQ(FindIpod(session), 0);  // an installed iPod is found again
}

TEST_F(SectorZero, TheTemplatesOwnValuesGiveTheTemplate) {
    const uint64_t sectors = 48195ull + 14603085ull;  // a disk just as long as the template's data partition
    IpodImageSpec spec = ipod_spec(sectors * 2048);
    ASSERT_EQ(spec.partitions[1].start, 48195u);
    ASSERT_EQ(spec.partitions[1].size, 14603085u);
    make_ipod(spec);

    ASSERT_EQ(PrepareSectorZero(session, table_drive(0)), 1) << InstallFailureReason(session);
    ASSERT_EQ(back_up_and_write(table_drive(0)), 1) << InstallFailureReason(session);
    EXPECT_EQ(testsupport::read_file_bytes(disk, 0, 2048), testsupport::read_whole_file(template_file()));
}

TEST_F(SectorZero, AnEarlierInstallIsNoObstacle) {
    make_ipod(ipod_spec(kDiskBytes));
    testsupport::write_file_bytes(disk, 0, template_with(48195, 3000));
    ASSERT_EQ(PrepareSectorZero(session, table_drive(0)), 1) << InstallFailureReason(session);
    ASSERT_EQ(back_up_and_write(table_drive(0)), 1) << InstallFailureReason(session);
    EXPECT_EQ(testsupport::read_file_bytes(disk, 0, 2048), template_with(48195, 3000));
}

// Lays the images of a spec out again back to back after a change of lengths.
void relayout(IpodImageSpec& spec) {
    uint32_t next = 0x4000;
    for (auto& image : spec.images) {
        image.devOffset = next;
        next = static_cast<uint32_t>(testsupport::align_up(uint64_t{next} + image.len, 2048));
    }
}

TEST_F(SectorZero, EveryCheckRefusesWithTheDiskUnchanged) {
    const uint64_t firmware_limit = 32067ull * 2048 - 2048;  // in devOffset terms (format 3 counts from sector 1)
    struct Case {
        const char* what;
        std::function<void(IpodImageSpec&)> change_spec;
        std::function<void(SectorZero&)> change_setup;
        const char* reason;
    };
    auto none = [](IpodImageSpec&) {};
    auto nothing = [](SectorZero&) {};
    const std::vector<Case> cases = {
        {"no iPod label", [](IpodImageSpec& s) { s.short_mark = false; }, nothing, "not an iPod's"},
        {"no boot signature", [](IpodImageSpec& s) { s.boot_signature = false; }, nothing, "not an iPod's"},
        {"partition 1 of another type", [](IpodImageSpec& s) { s.partitions[0].mbr_type = 0x0B; }, nothing,
         "partition 1 of the iPod is not the Apple firmware partition"},
        {"partition 1 elsewhere", [](IpodImageSpec& s) { s.partitions[0].start = 64; }, nothing,
         "partition 1 of the iPod is not the Apple firmware partition"},
        {"data partition inside the Linux partition's space",
         [](IpodImageSpec& s) { s.partitions[1].start = 40000; }, nothing,
         "starts at sector 40,000, inside the space the Linux partition needs"},
        {"data partition past the disk's end", [](IpodImageSpec& s) { s.partitions[1].size += 1; }, nothing,
         "runs past the end of the disk"},
        {"no data partition", [](IpodImageSpec& s) { s.partitions[1].size = 0; }, nothing, "has no data partition"},
        {"a fourth partition the new table would drop",
         [](IpodImageSpec& s) { s.partitions.push_back({0, 0, 0}), s.partitions.push_back({60000, 100, 0x83}); },
         nothing, "partition 3 or 4"},
        {"a foreign partition 3", [](IpodImageSpec& s) { s.partitions.push_back({32130, 100, 0x83}); }, nothing,
         "partition 3 or 4"},
        {"no firmware header", [](IpodImageSpec& s) { s.firmware_header = false; }, nothing,
         "no Apple firmware header"},
        {"an empty directory", [](IpodImageSpec& s) { s.images.clear(); }, nothing, "holds no image"},
        {"not an iPod Video", [](IpodImageSpec& s) { s.images[0].vers = 0x6012; }, nothing,
         "not an iPod Video's (its version is 00006012)"},
        {"an image past the 32,067 sectors",
         [&](IpodImageSpec& s) { s.images[3].devOffset = static_cast<uint32_t>(firmware_limit - 0x4000); }, nothing,
         "past the 32,067 sectors"},
        {"the move for the boot loader pushes the last image past",
         [&](IpodImageSpec& s) { s.images[3].devOffset = static_cast<uint32_t>(firmware_limit - 0x8000); }, nothing,
         "past the 32,067 sectors"},
        {"images that overlap", [](IpodImageSpec& s) { s.images[2].devOffset = s.images[1].devOffset; }, nothing,
         "the iPod's firmware directory contradicts itself: image 2 (partition bytes "},
        {"an empty main firmware", [](IpodImageSpec& s) { s.images[0].len = 0; }, nothing,
         "contradicts itself: image 1, the main firmware, is empty (0 bytes)"},
        {"a boot loader past the main firmware's end",
         [](IpodImageSpec& s) { s.images[0].entryOffset = s.images[0].len + 1; }, nothing,
         "contradicts itself: image 1's boot loader would begin at byte "},
        {"an image over the directory",
         [](IpodImageSpec& s) { s.images[3].devOffset = 0x3000, s.images[3].len = 0x1000; }, nothing,
         "overlaps the directory (partition bytes 0x4200 to 0x42a0)"},
        // Entries 0 and 1 in the directory's first sector, 2 and 3 in the next:
        // the last image, listed in the second sector, lies past the limit.
        {"an image past the 32,067 sectors listed in the directory's second sector",
         [&](IpodImageSpec& s) {
             s.dir_field = 0x3800 + 2048 - 80 - 0x200;
             s.images[3].devOffset = static_cast<uint32_t>(firmware_limit - 0x4000);
         },
         nothing, "past the 32,067 sectors"},
        {"a main firmware too large for the tool to extend",
         [](IpodImageSpec& s) { s.images[0].len = 0x7F8000, relayout(s); }, nothing, "too large for the boot loader"},
        {"a disk of fewer than 48,195 sectors",
         [](IpodImageSpec& s) { s.total_bytes = 64ull << 20, s.partitions[1] = {48195, 100, 0x0B}; }, nothing,
         "has only 32,768 sectors; the install needs at least 48,195"},
        {"512-byte sectors", none, [](SectorZero& t) { t.session.set_drives(t.disk + "@512"); },
         "has 512-byte sectors"},
        {"a drive that does not exist", none, [](SectorZero& t) { t.session.set_drives(""); }, "cannot open"},
        // A build with the stand-in boot loader installs only onto image files
        // and loop devices; /dev/zero stands for any other disk here.
        {"a disk that is no image file and no loop device", none,
         [](SectorZero& t) { t.session.set_drives("/dev/zero@2048"); },
         LoaderIsStandIn ? "give a payload set with a real boot loader (--payloads DIR), or build the installer with "
                           "-DQUORBEL_BOOTLOADER_BIN=" : "not an iPod's"},
        {"a first sector that cannot be read whole", none,
         [](SectorZero& t) { ASSERT_EQ(::truncate(t.disk.c_str(), 1024), 0); }, "could not be backed up"},
        {"no root image behind the program", none,
         [](SectorZero& t) { write_program(t.session.program, {}); }, "carries no root file-system image"},
        {"a root image that is not ext2", none,
         [](SectorZero& t) { write_program(t.session.program, std::vector<uint8_t>(RootImageSize, 0)); },
         "not an ext2 file system"},
    };
    for (const Case& c : cases) {
        IpodImageSpec spec = ipod_spec(kDiskBytes);
        c.change_spec(spec);
        make_ipod(spec);
        const uint64_t program_size = testsupport::file_size(session.program);
        c.change_setup(*this);
        const DiskState before = disk_state(disk, kDiskBytes);

        EXPECT_EQ(PrepareSectorZero(session, table_drive(0)), 0) << c.what;
        EXPECT_NE(InstallFailureReason(session).find(c.reason), std::string::npos) << c.what << ": "
            << InstallFailureReason(session);
        EXPECT_TRUE(InstallFailureReason(session).ends_with("; nothing was written")) << InstallFailureReason(session);
        EXPECT_EQ(back_up_and_write(table_drive(0)), 0) << c.what;
        EXPECT_EQ(disk_state(disk, kDiskBytes), before) << c.what;
        if (std::string(c.what).find("root image") != std::string::npos ||
            testsupport::file_size(session.program) != program_size)
            write_program(session.program, synthetic_root_image());
    }
}

// A payload set brings its own boot loader, checked at its loading: the
// stand-in's limit to image files and loop devices no longer holds, and
// another disk meets only the checks every install makes.  (A build with the
// real boot loader has no such limit: the same words.)
TEST_F(SectorZero, APayloadSetLiftsTheStandInsLimitToImagesAndLoopDevices) {
    make_ipod(ipod_spec(kDiskBytes));
    testsupport::TempDir scratch;
    const std::string set = scratch.file("set");
    make_small_payload_set(set);
    ASSERT_EQ(installer::LoadPayloadSet(set, session.payload_set).words(), "");
    session.set_drives("/dev/zero@2048");
    EXPECT_EQ(PrepareSectorZero(session, table_drive(0)), 0);
    // /dev/zero is refused by the open itself now, as any disk that is not an iPod is.
    EXPECT_EQ(InstallFailureReason(session), "cannot open /dev/zero: Block device required; nothing was written");
}

// The limit itself is allowed: once the boot loader has moved it, the last
// image may end on the sector before the firmware partition's last, which
// keeps the move's record; one sector further is refused.
TEST_F(SectorZero, ImagesEndingBeforeTheLastFirmwareSectorAreAccepted) {
    const uint64_t loader_sectors = (testsupport::file_size(loader_file()) + 2047) / 2048;
    for (uint64_t gap : {2048u, 0u}) {
        SCOPED_TRACE(gap);
        IpodImageSpec spec = ipod_spec(kDiskBytes);
        spec.images[3].devOffset =
            static_cast<uint32_t>(32067ull * 2048 - 2048 - 0x8000 - loader_sectors * 2048 - gap);
        make_ipod(spec);
        EXPECT_EQ(PrepareSectorZero(session, table_drive(0)), gap != 0 ? 1 : 0) << InstallFailureReason(session);
    }
}

TEST_F(SectorZero, ADriveInUseElsewhereIsRefused) {
    make_ipod(ipod_spec(kDiskBytes));
    int holder = ::open(disk.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_EQ(::flock(holder, LOCK_EX), 0);
    const DiskState before = disk_state(disk, kDiskBytes);
    EXPECT_EQ(PrepareSectorZero(session, table_drive(0)), 0);
    EXPECT_NE(InstallFailureReason(session).find("to itself"), std::string::npos) << InstallFailureReason(session);
    ::close(holder);
    EXPECT_EQ(disk_state(disk, kDiskBytes), before);
}

// Every open, seek, read and write the preparation makes, made to fail or to
// come up short one at a time: each refuses, and the disk stays as it was.
TEST_F(SectorZero, AnyFailedOrShortTransferWhilePreparingRefuses) {
    make_ipod(ipod_spec(kDiskBytes));
    const DiskState before = disk_state(disk, kDiskBytes);
    platform::reset_fault_counts();
    ASSERT_EQ(PrepareSectorZero(session, table_drive(0)), 1) << InstallFailureReason(session);
    const platform::FaultCounts counts = platform::fault_counts();

    int refusals = 0;
    for (platform::FaultOp op : {platform::FaultOp::open, platform::FaultOp::seek, platform::FaultOp::read,
                                 platform::FaultOp::write}) {
        for (const char* how : {":fail", ":short"}) {
            if (std::string(how) == ":short" && op != platform::FaultOp::read && op != platform::FaultOp::write)
                continue;
            for (int64_t n = 1; n <= counts[op]; ++n) {
                const std::string plan = std::string(platform::fault_op_name(op)) + ":" + std::to_string(n) + how;
                ASSERT_TRUE(platform::set_fault_plan(plan));
                EXPECT_EQ(PrepareSectorZero(session, table_drive(0)), 0) << plan;
                platform::clear_fault_plan();
                EXPECT_EQ(back_up_and_write(table_drive(0)), 0) << plan;
                EXPECT_EQ(disk_state(disk, kDiskBytes), before) << plan;
                ++refusals;
            }
        }
    }
    EXPECT_GT(refusals, 20);
}

// A write of sector zero that fails is read back: the reason says what the
// iPod's sector zero holds now.
TEST_F(SectorZero, AFailedWriteSaysWhatSectorZeroHolds) {
    make_ipod(ipod_spec(kDiskBytes));
    const DiskState before = disk_state(disk, kDiskBytes);
    ASSERT_EQ(PrepareSectorZero(session, table_drive(0)), 1) << InstallFailureReason(session);
    ASSERT_EQ(BackUpSystemArea(session, table_drive(0)), 1) << InstallFailureReason(session);
    ASSERT_TRUE(platform::set_fault_plan("write:1"));
    EXPECT_EQ(WriteImageToDevice(session, table_drive(0)), 0);
    platform::clear_fault_plan();
    EXPECT_TRUE(InstallFailureReason(session).ends_with("its sector zero is unchanged, so nothing was written: run the "
                                                 "installer again"))
        << InstallFailureReason(session);
    EXPECT_EQ(disk_state(disk, kDiskBytes), before);
}

// Without a backup of the system area nothing is written: a data folder that
// other users may change is refused, and so is one that cannot hold files.
TEST_F(SectorZero, NoBackupMeansNothingWritten) {
    make_ipod(ipod_spec(kDiskBytes));
    const DiskState before = disk_state(disk, kDiskBytes);
    const std::string open_to_all = dir.file("open-to-all");
    std::filesystem::create_directory(open_to_all);
    std::filesystem::permissions(open_to_all, std::filesystem::perms::all);
    const std::string a_file = dir.file("a-file");
    testsupport::write_whole_file(a_file, {1});
    const std::pair<std::string, const char*> cases[] = {
        {open_to_all, "can be written by other users"},
        {a_file, "cannot open the folder"},
    };
    for (const auto& [data_home, reason] : cases) {
        setenv("XDG_DATA_HOME", data_home.c_str(), 1);
        ASSERT_EQ(PrepareSectorZero(session, table_drive(0)), 1) << InstallFailureReason(session);
        EXPECT_EQ(BackUpSystemArea(session, table_drive(0)), 0);
        const std::string why = InstallFailureReason(session);
        EXPECT_TRUE(why.starts_with("the iPod's system area could not be backed up (")) << why;
        EXPECT_NE(why.find(reason), std::string::npos) << why;
        EXPECT_TRUE(why.ends_with("; nothing was written")) << why;
        EXPECT_TRUE(session.backup_folder.empty());
        // Sector zero is not written without the backup.
        EXPECT_EQ(WriteImageToDevice(session, table_drive(0)), 0);
        EXPECT_NE(InstallFailureReason(session).find("has not been backed up"), std::string::npos)
            << InstallFailureReason(session);
        EXPECT_EQ(disk_state(disk, kDiskBytes), before) << data_home;
    }
}

TEST_F(SectorZero, TheWriteNeedsTheSectorPreparedForThatVeryDisk) {
    make_ipod(ipod_spec(kDiskBytes));
    const std::string other = dir.file("other.img");
    testsupport::build_ipod_image(other, ipod_spec(kDiskBytes));
    session.set_drives(disk + "@2048:" + other + "@2048");
    const DiskState disk_before = disk_state(disk, kDiskBytes);
    const DiskState other_before = disk_state(other, kDiskBytes);

    for (auto step : {BackUpSystemArea, WriteImageToDevice}) {  // never prepared
        EXPECT_EQ(step(session, table_drive(0)), 0);
        EXPECT_NE(InstallFailureReason(session).find("has not been prepared"), std::string::npos);
    }

    ASSERT_EQ(PrepareSectorZero(session, table_drive(0)), 1) << InstallFailureReason(session);
    EXPECT_EQ(BackUpSystemArea(session, table_drive(1)), 0);    // prepared for another drive
    EXPECT_EQ(BackUpSystemArea(session, table_drive(5)), 0);    // no such drive
    ASSERT_EQ(BackUpSystemArea(session, table_drive(0)), 1) << InstallFailureReason(session);
    EXPECT_EQ(WriteImageToDevice(session, table_drive(1)), 0);  // prepared for another drive
    EXPECT_EQ(WriteImageToDevice(session, table_drive(5)), 0);  // no such drive

    // A different data partition under the same drive number: another disk,
    // refused by the backup and by the write alike.
    testsupport::write_file_bytes(disk, 470, {0x44, 0xBC, 0, 0, 1, 0, 0, 0});
    const DiskState swapped = disk_state(disk, kDiskBytes);
    for (auto step : {BackUpSystemArea, WriteImageToDevice}) {
        EXPECT_EQ(step(session, table_drive(0)), 0);
        EXPECT_NE(InstallFailureReason(session).find("no longer holds"), std::string::npos)
            << InstallFailureReason(session);
    }
    EXPECT_EQ(disk_state(disk, kDiskBytes), swapped);
    testsupport::write_file_bytes(disk, 0, testsupport::read_file_bytes(other, 0, 2048));

    // The template file changed after the checks.
    testsupport::write_file_bytes(session.TemplatePath, 100, {0x12});
    EXPECT_EQ(WriteImageToDevice(session, table_drive(0)), 0);
    EXPECT_NE(InstallFailureReason(session).find("changed after it was checked"), std::string::npos);
    EXPECT_EQ(disk_state(disk, kDiskBytes), disk_before);
    EXPECT_EQ(disk_state(other, kDiskBytes), other_before);
}

}  // namespace
