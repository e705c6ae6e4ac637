// A payload set as the engine loads it: the copies are what the install
// writes, whatever happens to the user's files after the check.
#include "installer/payload_set.h"

#include <filesystem>

#include <gtest/gtest.h>

#include "tests/installer/engine_fixture.h"
#include "tests/support/disk_bytes.h"
#include "tests/support/run_program.h"
#include "tests/support/temp_dir.h"

namespace {

TEST(PayloadSet, TheCopyIsWhatIsWrittenWhenTheFileChangesAfterTheCheck) {
    testsupport::TempDir scratch;
    const std::string set = scratch.file("set");
    enginetest::make_small_payload_set(set);
    const std::vector<uint8_t> checked = testsupport::read_whole_file(set + "/rootfs.img");

    installer::InstallSession session;
    ASSERT_EQ(installer::LoadPayloadSet(set, session.payload_set).words(), "");
    testsupport::write_whole_file(set + "/rootfs.img", std::vector<uint8_t>(checked.size(), 0xEE));
    testsupport::write_whole_file(set + "/bootloader.bin", std::vector<uint8_t>(5000, 0x11));

    installer::RootImageSource image;
    ASSERT_EQ(installer::LocateRootImage(session, 0, image).words(), "");
    EXPECT_NE(image.path, set + "/rootfs.img");
    EXPECT_EQ(image.range.length(), checked.size());
    EXPECT_EQ(testsupport::read_whole_file(image.path), checked);
    const installer::PayloadBytes loader = installer::InstallLoader(session);
    EXPECT_EQ(std::vector<uint8_t>(loader.data, loader.data + loader.size), std::vector<uint8_t>(5000, 0x5A));

    // The copies go with the set.
    const std::string copies = session.payload_set->copies_folder;
    session.payload_set.reset();
    EXPECT_FALSE(std::filesystem::exists(copies));
}

}  // namespace
