// The device scan over a drive table of image files: which drives count as
// iPods, the name it leaves in the record, and that it leaves drives closed.
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "patcher/scan.h"
#include "tests/patcher/skarpel_run.h"
#include "tests/support/disk_bytes.h"
#include "tests/support/environment.h"
#include "tests/support/ipod_image.h"
#include "tests/support/temp_dir.h"

namespace {

using testsupport::IpodImageSpec;

// A test writes image files, joins their names into a drive table in QUORBEL_DRIVES, and runs
// ipod_scan on the inherited record. It then checks the count, the output and the drive name left
// behind.
class Scan : public skarpel_test::SkarpelRun {
protected:
    // The environment belongs to the whole process, so a table left set would be seen by the tests
    // that run after this one.
    void TearDown() override { testsupport::unset_environment("QUORBEL_DRIVES"); }

    // An image file in the test's folder, given as a drive-table entry.
    std::string drive(const std::string& name, const IpodImageSpec& spec) {
        std::string path = dir.file(name);
        testsupport::build_ipod_image(path, spec);
        return path + "@" + std::to_string(spec.sector_size);
    }
    // Zeros carry neither a boot signature nor an Apple mark, so the scan must pass over this
    // drive without a word.
    std::string plain_file(const std::string& name) {
        std::string path = dir.file(name);
        testsupport::write_whole_file(path, std::vector<uint8_t>(4096, 0));
        return path;
    }
    // Runs the scan over the given table; returns the count and the output.
    int scan(const std::vector<std::string>& drives, std::string* out, std::string* err) {
        std::string table;
        // The separator is put before each entry but the first, and an empty name still gets its
        // place. Drive numbers are positions in this table, so a gap uses up a number.
        for (size_t i = 0; i < drives.size(); i++)
            table += (i ? std::string(1, platform::kDriveListSeparator) : std::string()) + drives[i];
        // On Windows an empty variable is no variable: a lone gap stands for an empty table.
        if (table.empty()) table = std::string(1, platform::kDriveListSeparator);
        testsupport::set_environment("QUORBEL_DRIVES", table);
        // Capturing begins just before the scan and ends just after it, so the strings hold the
        // scan's output alone.
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        int count = ipod_scan(&ipod);
        *out = testing::internal::GetCapturedStdout();
        *err = testing::internal::GetCapturedStderr();
        return count;
    }

};

// A drive's name: Windows' own, elsewhere the drive table's path.
std::string system_name(const std::string& windows, const std::string& elsewhere) {
#ifdef _WIN32
    (void)elsewhere;
    return windows;
#else
    (void)windows;
    return elsewhere;
#endif
}

IpodImageSpec video() { return testsupport::video_ipod_spec(16ull << 20); }

// The same firmware and model as video() behind an Apple partition map, so only the "macpod" in
// the message should differ.
IpodImageSpec macpod() {
    IpodImageSpec spec = video();
    spec.map = testsupport::PartitionMap::apple;
    return spec;
}

TEST_F(Scan, FindsTheOneIpodAmongOtherDisksAndLeavesItClosed) {
    IpodImageSpec first_partition_not_firmware = video();
    first_partition_not_firmware.partitions[0].mbr_type = 0x0B;
    IpodImageSpec unknown_model = video();
    // Shifted right by eight bits this is 0x1B0, a key without a row in the model table, though
    // its low byte is that of a Video.
    unknown_model.images[0].vers = 0x1B000;
    IpodImageSpec no_directory = video();
    no_directory.images.clear();
    IpodImageSpec not_marked = video();
    not_marked.short_mark = false;

    std::string out, err;
    // Each other drive fails at a different point: no signature, a gap in the table, a first
    // partition of the wrong type, an unknown model, an empty directory, no iPod mark, and a
    // folder in place of a file.
    int count = scan({plain_file("plain.img"), "", drive("type0b.img", first_partition_not_firmware),
                      drive("ipod.img", video()), drive("unknown.img", unknown_model),
                      drive("nodir.img", no_directory), drive("unmarked.img", not_marked), dir.path()},
                     &out, &err);
    EXPECT_EQ(count, 1);
    // The number counts from 0 and includes the gap: the plain file is 0, the gap 1, the wrong
    // type 2 and the iPod 3.
    EXPECT_EQ(out,
              "[INFO] Scanning disk devices...\n"
              "[INFO] Ipod found - Video (aka 5th Generation) (\"winpod\") - disk device 3\n");
    // Drives that are not iPods are passed over silently; the scan reads their partition tables
    // without reporting refusals.
    EXPECT_EQ(err, "");
    // With exactly one iPod the record ends up naming that drive, not the last one tried, so it
    // can be opened directly afterwards.
    EXPECT_EQ(ipod.disk.drive.name, system_name("\\\\.\\PhysicalDrive3", dir.file("ipod.img")));
    // Closed: the drive opens and locks again.
    EXPECT_EQ(ipod_open(&ipod.disk, 0), 0);
    ipod_close(&ipod.disk);
}

TEST_F(Scan, NoneOrSeveralLeaveTheNameOfTheLastDriveTried) {
    struct Case {
        std::vector<IpodImageSpec> ipods;
        int count;
        std::string out;
    } cases[] = {
        {{}, 0, "[INFO] Scanning disk devices...\n"},
        {{video(), macpod()},
         2,
         "[INFO] Scanning disk devices...\n"
         "[INFO] Ipod found - Video (aka 5th Generation) (\"winpod\") - disk device 0\n"
         "[INFO] Ipod found - Video (aka 5th Generation) (\"macpod\") - disk device 1\n"},
    };
    for (const Case& c : cases) {
        std::vector<std::string> drives;
        for (size_t i = 0; i < c.ipods.size(); i++) drives.push_back(drive("ipod" + std::to_string(i), c.ipods[i]));
        std::string out, err;
        EXPECT_EQ(scan(drives, &out, &err), c.count);
        EXPECT_EQ(out, c.out);
        // The scan goes on past the end of the table up to number 25, and that name stays unless
        // exactly one iPod was found. A caller must therefore look at the count before using the
        // name.
        EXPECT_EQ(ipod.disk.drive.name, system_name("\\\\.\\PhysicalDrive25", "drive 25"));
    }
}

TEST_F(Scan, DirectoryErrorsStillShowDuringAScan) {
    IpodImageSpec bad_header = video();
    // The partition table stays valid, so the scan gets as far as the firmware header before it
    // gives the drive up. Unlike refusals of the partition table, messages from the directory read
    // are not silenced.
    bad_header.firmware_header = false;
    std::string out, err;
    EXPECT_EQ(scan({drive("bad.img", bad_header)}, &out, &err), 0);
    EXPECT_EQ(err, "[ERR]  Firmware partition doesn't contain Apple copyright, aborting.\n");
}

}  // namespace
