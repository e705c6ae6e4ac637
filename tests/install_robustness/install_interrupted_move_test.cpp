// An image move of `skarpel DISK -ab LOADER` stopped before each of its
// writes (a boot loader a little longer than the room, whose move keeps a
// saved copy of each chunk; the installer's own boot loader and a large one,
// whose moves go plain), then what the user does next:
//
// - the install: it has the move finished before it changes sector zero
//   (which shortens the firmware partition, so that the move's record would
//   no longer be in its last sector).  Every image ends byte-identical to the
//   iPod's own, with the installer's boot loader behind the main firmware;
//   or the install refuses with nothing written.
// - `skarpel DISK --restore FOLDER` with a backup made before: the system
//   area is the iPod's own again.
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "formats/firmware_directory.h"
#include "installer/payloads.h"
#include "platform/test_hooks/fault_plan.h"
#include "tests/install_robustness/install_harness.h"
#include "tests/support/disk_bytes.h"
#include "tests/support/ipod_image.h"
#include "tests/support/run_program.h"

namespace {

namespace fs = std::filesystem;
using installtest::Image;
using installtest::images_of;
using installtest::kFirmwareStart;
using installtest::kSector;

// The main firmware's own bytes and every other image's.
std::vector<std::vector<uint8_t>> image_bytes(const std::string& disk) {
    std::vector<std::vector<uint8_t>> all;
    for (const Image& image : images_of(disk)) {
        const uint32_t own = image.entry_offset != 0 && all.empty() ? image.entry_offset : image.len;
        all.push_back(testsupport::read_file_bytes(disk, image.at, all.empty() ? own : image.len));
    }
    return all;
}

testsupport::ProgramResult skarpel(const std::vector<std::string>& args, const std::string& plan = "",
                                   const std::string& count_file = "") {
    std::vector<std::string> argv = {testsupport::bin_path("skarpel")};
    argv.insert(argv.end(), args.begin(), args.end());
    return testsupport::run_program(
        argv, "", {{"QUORBEL_FAULT_PLAN", plan}, {"QUORBEL_FAULT_DEPTH", ""}, {"QUORBEL_FAULT_COUNT", count_file}});
}

TEST(InterruptedMoveThenInstall, EveryImageEndsWholeOrNothingIsWritten) {
    const installtest::Baseline& base = installtest::SharedBaseline();
    const std::vector<std::vector<uint8_t>> originals = image_bytes(base.pristine);
    ASSERT_EQ(originals.size(), 4u);
    const installer::PayloadBytes ours = installer::LoaderPayload();
    const std::vector<uint8_t> our_loader(ours.data, ours.data + ours.size);

    // A backup of the iPod as it came, made by an install.
    const std::string backup = base.dir.file("stock-backup");
    {
        const std::string disk = base.fresh_disk("backed-up.img");
        ASSERT_EQ(installtest::RunInstall(base.setup(disk)).result.exit_status, 0);
        const std::vector<std::string> names = installtest::FolderEntries(base.data_home() + "/quorbel/backups");
        ASSERT_EQ(names.size(), 1u);
        fs::remove_all(backup);
        fs::copy(base.data_home() + "/quorbel/backups/" + names[0], backup);
    }

    struct Loader {
        const char* what;
        std::vector<uint8_t> bytes;
    };
    const std::vector<Loader> loaders = {
        {"a boot loader one sector long (the move keeps a copy of each chunk)", testsupport::image_pattern(2000, 0xB0)},
        {"the installer's own boot loader (a plain move)", our_loader},
        {"a large boot loader (a plain move of one chunk)", testsupport::image_pattern(2000000, 0xB1)},
    };
    const std::string loader_file = base.dir.file("interrupting-loader.bin");
    const std::string counts = base.dir.file("interrupting-counts");
    const std::string interrupted = base.dir.file("interrupted.img");
    int points = 0, installed = 0, refused = 0;
    for (const Loader& loader : loaders) {
        testsupport::write_whole_file(loader_file, loader.bytes);
        installtest::CopyDisk(base.pristine, interrupted);
        fs::remove(counts);
        ASSERT_EQ(skarpel({interrupted + "@2048", "-ab", loader_file}, "", counts).exit_status, 0);
        const int64_t writes = platform::read_fault_count_file(counts).at(0)[platform::FaultOp::write];
        for (int64_t n = 1; n <= writes; ++n) {
            SCOPED_TRACE(std::string(loader.what) + ", stopped before write " + std::to_string(n));
            installtest::CopyDisk(base.pristine, interrupted);
            EXPECT_NE(skarpel({interrupted + "@2048", "-ab", loader_file}, "write:" + std::to_string(n) + ":kill")
                          .exit_status,
                      0);
            ++points;

            // The install.
            const std::string disk = base.fresh_disk("install-after.img");
            installtest::CopyDisk(interrupted, disk);
            const std::string before = installtest::WholeDiskDigest(disk);
            const installtest::InstallRun run = installtest::RunInstall(base.setup(disk));
            const int status = run.result.exit_status;
            EXPECT_TRUE(status == 0 || status == installtest::kNothingWrittenStatus) << run.result.err;
            if (status == 0) {
                ++installed;
                const std::vector<Image> images = images_of(disk);
                const std::vector<std::vector<uint8_t>> now = image_bytes(disk);
                ASSERT_EQ(now.size(), originals.size());
                EXPECT_TRUE(std::equal(originals[0].begin(), originals[0].end(), now[0].begin()))
                    << "the main firmware lost its bytes";
                for (size_t i = 1; i < now.size(); ++i)
                    EXPECT_TRUE(now[i] == originals[i]) << "image " << i + 1 << " lost its bytes";
                EXPECT_EQ(images[0].len - images[0].entry_offset, our_loader.size());
                EXPECT_TRUE(testsupport::read_file_bytes(disk, images[0].at + images[0].entry_offset,
                                                         our_loader.size()) == our_loader);
                installtest::ExpectMusicIntact(disk);
            } else {
                ++refused;
                EXPECT_EQ(installtest::WholeDiskDigest(disk), before) << "a refused install wrote";
            }

            // The restore of the backup made before.
            const testsupport::ProgramResult restored = skarpel({interrupted + "@2048", "--restore", backup});
            EXPECT_EQ(restored.exit_status, 0) << restored.err;
            EXPECT_EQ(installtest::RegionsOf(interrupted), base.pristine_regions);
        }
    }
    std::printf("[ CUTS     ] %d interrupted moves: %d installed whole, %d refused with nothing written\n", points,
                installed, refused);
}

}  // namespace
