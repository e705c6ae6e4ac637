// What the install says of its result, and what `quorbel-installer --check`
// says of an iPod.
//
// The final check: a neighbour changes one part of the iPod between the
// install's last write and its check (the install stopped there by the fault
// plan); the install must fail, naming that part, and never say it completed.
//
// --check over a table of disks: the iPod as it came, installed, installed
// with another boot loader, the partial installs that a stopped install
// leaves, a boot loader added to an iPod as it came, an unfinished image
// move, a layout the installer does not know, a Mac-formatted iPod and a disk
// that is no iPod: each gets its own exit status and summary, and nothing is
// written.
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "formats/firmware_directory.h"
#include "installer/headless/check_mode.h"
#include "installer/payloads.h"
#include "tests/install_robustness/install_harness.h"
#include "tests/support/disk_bytes.h"
#include "tests/support/ipod_image.h"
#include "tests/support/run_program.h"

namespace {

namespace fs = std::filesystem;
using installtest::Image;
using installtest::images_of;
using installtest::kFirmwareStart;
using installtest::kLinuxBytes;
using installtest::kLinuxStart;
using installtest::kSector;

void flip_byte(const std::string& disk, uint64_t at) {
    std::vector<uint8_t> byte = testsupport::read_file_bytes(disk, at, 1);
    byte[0] ^= 0x5A;
    testsupport::write_file_bytes(disk, at, byte);
}

using Driven = installtest::DrivenInstall;

// Runs the install with `plan`, calling on_stop where the plan stops it.
Driven drive_install(const installtest::Baseline& base, const std::string& disk, const std::string& plan,
                     const std::function<void()>& on_stop) {
    installtest::InstallSetup setup{disk + "@2048", base.temp_dir(), plan, "", base.data_home()};
    return installtest::DriveInstall(setup, base.dir.file("output"), [&](int) { on_stop(); });
}

// The nth operation of a kind (open is 0) after the mark of `step` in the
// clean install.
int64_t op_in_step(const installtest::Baseline& base, const std::string& step, platform::FaultOp op, int64_t nth) {
    for (const installtest::StepMark& mark : base.clean.marks)
        if (mark.step == step) return mark.counts[static_cast<size_t>(op)] + nth;
    ADD_FAILURE() << "no mark " << step;
    return 0;
}

testsupport::ProgramResult check(const std::string& disk, const std::string& data_home) {
    std::vector<std::pair<std::string, std::string>> env = {{"QUORBEL_DRIVES", disk}, {"QUORBEL_FAULT_PLAN", ""}};
    for (const auto& setting : installtest::BackupHomeEnvironment(data_home)) env.push_back(setting);
    return testsupport::run_program({installtest::InstallerProgram(), "--check"}, "", env);
}

testsupport::ProgramResult skarpel(const std::vector<std::string>& args, const std::string& plan = "") {
    std::vector<std::string> argv = {testsupport::bin_path("skarpel")};
    argv.insert(argv.end(), args.begin(), args.end());
    return testsupport::run_program(argv, "", {{"QUORBEL_FAULT_PLAN", plan}, {"QUORBEL_FAULT_DEPTH", ""}});
}

std::string loader_file(const installtest::Baseline& base) {
    const std::string path = base.dir.file("our-loader.bin");
    const installer::PayloadBytes ours = installer::LoaderPayload();
    testsupport::write_whole_file(path, std::vector<uint8_t>(ours.data, ours.data + ours.size));
    return path;
}

class InstallResult : public testing::Test {
protected:
    const installtest::Baseline& base_ = installtest::SharedBaseline();
};

// After the install's last write (the root image's flush) and before the
// check reads anything, a neighbour changes one part: the install fails with
// status 1 and names it.  The check is the only read-back of each part.
TEST_F(InstallResult, TheFinalCheckNamesAPartChangedAfterItWasWritten) {
    struct Case {
        const char* what;
        std::function<void(const std::string&)> change;
        const char* named;
    };
    const std::vector<Case> cases = {
        {"a byte of sector zero's boot code", [](const std::string& disk) { flip_byte(disk, 0x40); },
         "sector zero of "},
        {"a byte of the boot loader",
         [](const std::string& disk) {
             const Image main = images_of(disk).at(0);
             flip_byte(disk, main.at + main.entry_offset + 100);
         },
         "does not hold the boot loader this installer carries"},
        {"a byte of the main firmware",
         [](const std::string& disk) { flip_byte(disk, images_of(disk).at(0).at + 4096); },
         "the main firmware (image 1 of the firmware directory) differs from the backup's"},
        {"a byte of image 3", [](const std::string& disk) { flip_byte(disk, images_of(disk).at(2).at + 10); },
         "image 3 of the firmware directory differs from the backup's"},
        {"one byte of the Linux partition",
         [](const std::string& disk) { flip_byte(disk, kLinuxStart + kLinuxBytes / 2 + 7); },
         "does not hold the root image (it differs at byte 82,252,807 of the disk)"},
    };
    const std::string plan =
        "0/open:" + std::to_string(op_in_step(base_, "CheckInstall", platform::FaultOp::open, 1)) + ":stop";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string disk = base_.fresh_disk("final-check.img");
        const Driven run = drive_install(base_, disk, plan, [&] { c.change(disk); });
        EXPECT_EQ(run.stops, 1);
        EXPECT_EQ(run.status, installtest::kFailedAfterWritingStatus) << run.output;
        EXPECT_NE(run.output.find("quorbel-installer: the final check found that "), std::string::npos) << run.output;
        EXPECT_NE(run.output.find(c.named), std::string::npos) << run.output;
        EXPECT_NE(run.output.find("Failed In Installation"), std::string::npos) << run.output;
        EXPECT_EQ(run.output.find("The installation completed successfully"), std::string::npos) << run.output;
        EXPECT_EQ(installtest::DataPartitionDigest(disk), base_.pristine_regions.data);
    }
    // Unchanged, the same stop ends in a checked install.
    const std::string disk = base_.fresh_disk("final-check.img");
    const Driven run = drive_install(base_, disk, plan, [] {});
    EXPECT_EQ(run.status, 0) << run.output;
    EXPECT_NE(run.output.find("The installation completed successfully"), std::string::npos) << run.output;
}

// --check over a table of disks.  Each is read, never written.
TEST_F(InstallResult, CheckSaysWhatEachDiskHolds) {
    const std::string loader = loader_file(base_);
    const std::string other_loader = base_.dir.file("other-loader.bin");
    testsupport::write_whole_file(other_loader, testsupport::image_pattern(70000, 0x0DD));
    const std::string no_backups = base_.dir.file("no-backups");
    fs::create_directories(no_backups);
    // A disk installed in full, made once.
    const std::string installed = base_.fresh_disk("installed.img");
    ASSERT_EQ(installtest::RunInstall(base_.setup(installed)).result.exit_status, 0);
    const std::string installed_backups = base_.dir.file("installed-backups");
    fs::remove_all(installed_backups);
    fs::copy(base_.data_home(), installed_backups, fs::copy_options::recursive);

    auto stopped_install = [&](const std::string& plan) {
        return [this, plan](const std::string& disk) {
            EXPECT_NE(installtest::RunInstall(base_.setup(disk, plan)).result.exit_status, 0);
        };
    };
    using Op = platform::FaultOp;
    const int64_t root_writes_first = op_in_step(base_, "WriteRootImage", Op::write, 1);
    struct Case {
        const char* what;
        std::string from;                                  // the disk it starts from, empty for none
        std::function<void(const std::string&)> make;      // what is done to it first
        int status;
        std::vector<std::string> said;                     // lines or parts of lines on standard output
        std::string backups = "";                          // XDG_DATA_HOME of the check
    };
    const std::vector<Case> cases = {
        {"the iPod as it came", base_.pristine, nullptr, installer::kCheckAsItCame,
         {"sector zero: the iPod's own partition table", "boot loader: none in the main firmware image",
          "Linux partition: none in the partition table", "summary: as it came: nothing of this program is on it",
          "way back: none is needed"}},
        {"installed, with its backup", installed, nullptr, installer::kCheckInstalled,
         {"sector zero: the partition table this program writes", "image move: none left unfinished",
          "boot loader: this program's, ", "Linux partition: this program's root image, 32,901,120 bytes, whole",
          "summary: installed by this program and intact", " --restore " + installed_backups},
         installed_backups},
        {"installed, without a backup", installed, nullptr, installer::kCheckInstalled,
         {"summary: installed by this program and intact", "way back: there is no backup of this iPod in ",
          " -d\" removes the boot loader from the main firmware; what stays is the Linux partition in the partition "
          "table and its bytes on the disk"},
         no_backups},
        {"installed with another boot loader", installed,
         [&](const std::string& disk) { ASSERT_EQ(skarpel({disk + "@2048", "-ab", other_loader}).exit_status, 0); },
         installer::kCheckOtherPayloads,
         {"boot loader: another one than this program's, 70,000 bytes",
          "summary: installed with other payloads (another boot loader)"},
         no_backups},
        {"stopped before the boot loader", base_.pristine,
         stopped_install("0/open:" + std::to_string(op_in_step(base_, "RunPatcher", Op::open, 1)) + ":kill"),
         installer::kCheckPartlyInstalled,
         {"Linux partition: the root image was not written",
          "summary: partly installed: the partition table is written, the boot loader and the root image are "
          "missing; run the installer again to finish the install"}},
        {"stopped before the root image", base_.pristine,
         stopped_install("0/open:" + std::to_string(op_in_step(base_, "WriteRootImage", Op::open, 1)) + ":kill"),
         installer::kCheckPartlyInstalled,
         {"summary: partly installed: the partition table and the boot loader are written, the root image is "
          "missing; run the installer again to finish the install"}},
        // (Much of the root image is zeros, which the Linux partition of the
        // simulated iPod holds already: only an early stop leaves a partition
        // that differs.)
        {"stopped after the root image's first chunk", base_.pristine,
         stopped_install("0/write:" + std::to_string(root_writes_first + 1) + ":kill"),
         installer::kCheckPartlyInstalled,
         {"Linux partition: only the first ",
          "the rest of the root image is missing; run the installer again to finish the install"}},
        {"this program's boot loader added to the iPod as it came", base_.pristine,
         [&](const std::string& disk) { ASSERT_EQ(skarpel({disk + "@2048", "-ab", loader}).exit_status, 0); },
         installer::kCheckPartlyInstalled,
         {"sector zero: the iPod's own partition table", "boot loader: this program's, ",
          "summary: partly installed: the boot loader is written, the partition table and the root image are "
          "missing; run the installer again to finish the install"}},
        {"an image move left unfinished", base_.pristine,
         [&](const std::string& disk) { EXPECT_NE(skarpel({disk + "@2048", "-ab", loader}, "write:3:kill").exit_status, 0); },
         installer::kCheckUnfinishedMove,
         {"image move: an image move was left unfinished",
          "summary: an unfinished image move: run \"skarpel ", " --finish-move\" to finish it"}},
        {"a fourth partition the installer would drop", base_.pristine,
         [](const std::string& disk) {
             testsupport::write_file_bytes(disk, 446 + 3 * 16, {0, 0, 0, 0, 0x0C, 0, 0, 0, 0x10, 0, 0, 0, 0x10, 0, 0, 0});
         },
         installer::kCheckUnknownLayout,
         {"sector zero: not a partition table this program knows: the iPod's partition table holds a partition 3 "
          "or 4 that the new table would drop",
          "summary: a layout this program does not know"}},
        {"a Mac-formatted iPod", "",
         [](const std::string& disk) {
             std::vector<uint8_t> bytes(64 * kSector, 0);
             bytes[0] = 'E', bytes[1] = 'R', bytes[2] = 0x08;
             auto entry = [&bytes](int block, const char* type) {
                 uint8_t* at = bytes.data() + block * kSector;
                 at[0] = 'P', at[1] = 'M', at[7] = 2;
                 std::copy(type, type + std::strlen(type), at + 0x30);
             };
             entry(1, "Apple_partition_map");
             entry(2, "Apple_MDFW");
             testsupport::write_whole_file(disk, bytes);
         },
         installer::kCheckNotFound, {}},
        {"a disk that is not an iPod", "",
         [](const std::string& disk) { testsupport::write_whole_file(disk, std::vector<uint8_t>(64 * kSector, 0)); },
         installer::kCheckNotFound, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::string disk = base_.dir.file("checked.img");
        if (!c.from.empty()) {
            disk = base_.fresh_disk("checked.img");
            installtest::CopyDisk(c.from, disk);
        }
        if (c.make) c.make(disk);
        const std::string before = installtest::WholeDiskDigest(disk);
        const testsupport::ProgramResult r = check(disk + "@2048", c.backups.empty() ? no_backups : c.backups);
        EXPECT_EQ(r.exit_status, c.status) << r.out << r.err;
        for (const std::string& part : c.said) EXPECT_NE(r.out.find(part), std::string::npos) << part << "\n" << r.out;
        if (c.status == installer::kCheckNotFound) {
            EXPECT_NE(r.err.find("iPod is not found"), std::string::npos) << r.err;
        } else {
            EXPECT_EQ(r.out.rfind("quorbel-installer: the iPod is " + disk, 0), 0u) << r.out;
            EXPECT_NE(r.out.find("\nway back: "), std::string::npos) << r.out;
        }
        EXPECT_EQ(installtest::WholeDiskDigest(disk), before) << "--check wrote to the disk";
        fs::remove(disk);
    }
}

}  // namespace
