// The raw transfers: GetFileLength, BackupSectorZero and WriteRootImage write
// exactly their ranges, in their chunks, pumping after each, and nothing past
// them; WriteRootImage refuses a disk without the Linux partition.
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <string>

#include "tests/installer/engine_fixture.h"

namespace {

using namespace enginetest;

// Runs the raw transfers against a disk image file and compares the bytes inside and outside the
// target range before and after. SetUp lays out an iPod with its new sector zero in place, since
// WriteRootImage checks the partition table before it writes. Fault plans make a chosen write or
// flush fail, and the session's pump count shows how many chunks were completed. Refusals must
// leave the disk unchanged, while a failure midway must say how much was written.
constexpr uint64_t kDiskBytes = 112ull << 20;
// Sector 32,130 of 2048 bytes.
constexpr uint64_t kLinuxStart = 65802240;
// Sector 48,195, where the data partition starts; the distance from kLinuxStart is exactly
// RootImageSize, 32,901,120.
constexpr uint64_t kLinuxEnd = 98703360;

class RawTransfers : public EngineTest {
public:
    void SetUp() override {
        EngineTest::SetUp();
        // A fatal failure in the base SetUp only returns from that function, so without this check
        // the setup would go on with a fixture that is half made.
        if (HasFatalFailure()) return;
        // An iPod whose new sector zero is already on it, with marks on both
        // sides of the Linux partition.
        testsupport::build_ipod_image(disk, ipod_spec(kDiskBytes));
        std::vector<uint8_t> sector = testsupport::read_whole_file(template_file());
        // Offset 474 is the data partition's sector count. The disk has 57,344 sectors, so 9,149
        // remain from 48,195 on and the partition ends with the disk.
        testsupport::put_le32(sector, 474, static_cast<uint32_t>(kDiskBytes / 2048 - 48195));
        testsupport::write_file_bytes(disk, 0, sector);
        // One marked sector directly before the partition and two directly after it show a write
        // that is off by even one byte.
        testsupport::write_file_bytes(disk, kLinuxStart - 2048, std::vector<uint8_t>(2048, 0xA5));
        testsupport::write_file_bytes(disk, kLinuxEnd, std::vector<uint8_t>(4096, 0x5A));
        // The part after @ is the sector size the drive reports; a case below uses @512 to be
        // refused.
        session.set_drives(disk + "@2048");
    }

    std::string before_linux() { return testsupport::digest_of_range(disk, 0, kLinuxStart); }
    std::string after_linux() { return testsupport::digest_of_range(disk, kLinuxEnd, kDiskBytes - kLinuxEnd); }
};

TEST_F(RawTransfers, TheRootImageFillsTheLinuxPartitionExactly) {
    const std::string head = before_linux(), tail = after_linux();
    ASSERT_EQ(WriteRootImage(session, 0, table_drive(0)), 1) << InstallFailureReason(session);

    const std::vector<uint8_t>& image = synthetic_root_image();
    EXPECT_EQ(testsupport::digest_of_range(disk, kLinuxStart, RootImageSize),
              testsupport::digest_of_bytes(image.data(), image.size()));
    EXPECT_EQ(before_linux(), head);
    EXPECT_EQ(after_linux(), tail);
    EXPECT_EQ(testsupport::read_file_bytes(disk, kLinuxEnd, 1)[0], 0x5A);  // byte 98,703,360 untouched
    // The image file would grow if a write ran past its end.
    EXPECT_EQ(testsupport::file_size(disk), kDiskBytes);
    // 62 chunks of 512 KiB and one of 384 KiB, written; the final check reads them back.
    EXPECT_EQ(session.pumps, 63);
}

// The disk's word that it keeps the image decides the step: a flush that
// fails fails it, and says what the Linux partition may hold.
TEST_F(RawTransfers, TheRootImageIsKeptByOneFlush) {
    ASSERT_TRUE(platform::set_fault_plan(""));
    ASSERT_EQ(WriteRootImage(session, 0, table_drive(0)), 1) << InstallFailureReason(session);
    // One flush covers the whole image, not one for each chunk.
    EXPECT_EQ(platform::fault_counts()[platform::FaultOp::flush], 1);
    // The disk is named by its path, as this system names it.
    ASSERT_TRUE(platform::set_fault_plan("flush:1"));
    EXPECT_EQ(WriteRootImage(session, 0, table_drive(0)), 0);
    platform::clear_fault_plan();
    EXPECT_EQ(InstallFailureReason(session),
              "writing the root image to " + disk + " failed when the disk was asked to keep it: "
              "Input/output error; the Linux partition may be incomplete (the root image was written but not "
              "confirmed by the disk): run the installer again to finish the install");
}

TEST_F(RawTransfers, KindOneWithoutASecondImageWritesNothing) {
    // The test holds only where the second image is empty; with a real one, kind 1 would have
    // something to write.
    ASSERT_EQ(SecondImageSize, 0u);
    const DiskState before = disk_state(disk, kDiskBytes);
    // Having nothing to write counts as success, so the caller can run both kinds without a
    // special case.
    EXPECT_EQ(WriteRootImage(session, 1, table_drive(0)), 1) << InstallFailureReason(session);
    EXPECT_EQ(session.pumps, 0);
    EXPECT_EQ(disk_state(disk, kDiskBytes), before);
}

TEST_F(RawTransfers, TheRootImageRefusesWithTheDiskUnchanged) {
    struct Case {
        const char* what;
        std::function<void(RawTransfers&)> change;
        int kind;
        const char* reason;
    };
    // Offset 478 is the third partition entry, the Linux one, and 470 the start of the second. The
    // bytes 40 9C there read as 0x9C40, sector 40,000, which lies between 32,130 and 48,195.
    const std::vector<Case> cases = {
        {"sector zero not yet written",
         [](RawTransfers& t) { testsupport::write_file_bytes(t.disk, 478, std::vector<uint8_t>(16, 0)); }, 0,
         "has no Linux partition at sector 32,130"},
        {"a data partition inside the Linux partition",
         [](RawTransfers& t) { testsupport::write_file_bytes(t.disk, 470, {0x40, 0x9C, 0, 0}); }, 0,
         "inside the Linux partition"},
        {"no root image behind the program", [](RawTransfers& t) { write_program(t.session.program, {}); }, 0,
         "carries no root file-system image"},
        {"a root image that is not ext2",
         [](RawTransfers& t) { write_program(t.session.program, std::vector<uint8_t>(RootImageSize, 1)); }, 0,
         "not an ext2 file system"},
        {"no such kind", [](RawTransfers&) {}, 2, "no root image of kind 2"},
        {"no such drive", [](RawTransfers& t) { t.session.set_drives(""); }, 0, "cannot open"},
        {"512-byte sectors", [](RawTransfers& t) { t.session.set_drives(t.disk + "@512"); }, 0, "512-byte sectors"},
    };
    for (const Case& c : cases) {
        c.change(*this);
        // Taken after the case's own change, so only what WriteRootImage does can make a
        // difference.
        const DiskState before = disk_state(disk, kDiskBytes);
        EXPECT_EQ(WriteRootImage(session, c.kind, table_drive(0)), 0) << c.what;
        EXPECT_NE(InstallFailureReason(session).find(c.reason), std::string::npos) << c.what << ": "
            << InstallFailureReason(session);
        EXPECT_TRUE(InstallFailureReason(session).ends_with("; nothing was written")) << InstallFailureReason(session);
        EXPECT_EQ(disk_state(disk, kDiskBytes), before) << c.what;
        // Lays the disk out anew and names the drive again, so a changed table or drive list does
        // not reach the next case.
        SetUp();
    }
}

TEST_F(RawTransfers, AFailedWriteStopsThereAndSaysSo) {
    const std::string tail = after_linux();
    // The third write fails after two chunks of 524,288 bytes, so 1,048,576 are on the disk and
    // the failing byte is 65,802,240 + 1,048,576 = 66,850,816.
    ASSERT_TRUE(platform::set_fault_plan("write:3"));
    EXPECT_EQ(WriteRootImage(session, 0, table_drive(0)), 0);
    platform::clear_fault_plan();
    EXPECT_NE(InstallFailureReason(session).find("failed at byte 66,850,816"), std::string::npos)
        << InstallFailureReason(session);
    EXPECT_NE(InstallFailureReason(session).find("the Linux partition is incomplete (1,048,576 bytes of the root "
                                                 "image were written to it): run the installer again to finish the "
                                                 "install"),
              std::string::npos)
        << InstallFailureReason(session);

    const std::vector<uint8_t>& image = synthetic_root_image();
    EXPECT_EQ(testsupport::digest_of_range(disk, kLinuxStart, 1048576),
              testsupport::digest_of_bytes(image.data(), 1048576));
    // The first bytes of the failed chunk are still zero, so no part of it was written there.
    EXPECT_EQ(testsupport::read_file_bytes(disk, kLinuxStart + 1048576, 32768), std::vector<uint8_t>(32768, 0));
    EXPECT_EQ(after_linux(), tail);
    // A pump follows each completed chunk, and the failed one gets none.
    EXPECT_EQ(session.pumps, 2);
}

// Another copy of the installer may read the same program file meanwhile; a
// program that holds it to write it keeps the transfer off.
TEST_F(RawTransfers, TheProgramFileIsSharedWithReadersOnly) {
    // flock locks belong to the open file, not the process, so this second open conflicts with the
    // transfer's as another program's would.
    int other = ::open(session.program.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_EQ(::flock(other, LOCK_SH), 0);
    EXPECT_EQ(WriteRootImage(session, 0, table_drive(0)), 1) << InstallFailureReason(session);
    // Turns the shared lock into an exclusive one. The call waits while anyone else holds a lock,
    // so it would hang here if the transfer before had kept its own.
    ASSERT_EQ(::flock(other, LOCK_EX), 0);
    const DiskState before = disk_state(disk, kDiskBytes);
    EXPECT_EQ(WriteRootImage(session, 0, table_drive(0)), 0);
    EXPECT_NE(InstallFailureReason(session).find("Device or resource busy"), std::string::npos)
        << InstallFailureReason(session);
    EXPECT_EQ(disk_state(disk, kDiskBytes), before);
    ::close(other);
}

TEST_F(RawTransfers, BackupCopiesTheFirstSectorAndPumpsOnce) {
    ASSERT_EQ(BackupSectorZero(session, table_drive(0)), 1) << InstallFailureReason(session);
    EXPECT_EQ(testsupport::read_whole_file(session.BackupPath), testsupport::read_file_bytes(disk, 0, 2048));
    EXPECT_EQ(session.pumps, 1);

    const DiskState before = disk_state(disk, kDiskBytes);
    // Only one drive is set up, so drive 3 has a name that cannot be opened.
    EXPECT_EQ(BackupSectorZero(session, table_drive(3)), 0);
    EXPECT_NE(InstallFailureReason(session).find("cannot open " + table_drive(3).name + ": No such file"), std::string::npos)
        << InstallFailureReason(session);
    EXPECT_EQ(disk_state(disk, kDiskBytes), before);
}

TEST_F(RawTransfers, FileLengths) {
    // A missing file gives -1, which keeps it apart from the empty placeholder's 0 on the next
    // line.
    EXPECT_EQ(GetFileLength(dir.file("missing")), -1);
    EXPECT_EQ(GetFileLength(session.TemplatePath), 0);
    EXPECT_EQ(GetFileLength(session.program),
              static_cast<long long>(tiny_elf_program().size() + RootImageSize + SecondImageSize));
    const std::string large = dir.file("large");
    testsupport::write_whole_file(large, {});
    // truncate sets the length without writing data, so the file needs hardly any room where
    // sparse files are supported. Cut to 32 bits, the length would come back as 1,073,741,825.
    ASSERT_EQ(::truncate(large.c_str(), (5ll << 30) + 1), 0);  // past 32 bits
    EXPECT_EQ(GetFileLength(large), (5ll << 30) + 1);
}

}  // namespace
