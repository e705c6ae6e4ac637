// The superblock reader against file systems mke2fs makes: the type told by
// the features, the label, the UUID as the tools print it, the size, and what
// is no superblock.
#include "formats/ext2_superblock.h"

#include <gtest/gtest.h>

#include "tests/support/disk_bytes.h"
#include "tests/support/run_program.h"
#include "tests/support/temp_dir.h"

namespace {

// Given to mke2fs and expected back from uuid_text, so it must stay in lower case with dashes,
// exactly as that function prints it.
constexpr char kUuid[] = "0f1e2d3c-4b5a-4968-8776-a5b4c3d2e1f0";

TEST(Ext2Superblock, ReadsWhatMke2fsMade) {
    testsupport::TempDir scratch;
    // Block sizes are text because they go straight into the command line. The sizes come to 2048
    // * 3000 = 6144000 bytes for ext2 and 8 MiB for each of the other two.
    const struct Case {
        const char* type;
        const char* block_size;
        uint64_t blocks;
        std::vector<std::string> more;
    } cases[] = {
        {"ext2", "2048", 3000, {}},
        {"ext3", "1024", 8192, {}},
        {"ext4", "4096", 2048, {"-O", "64bit"}},
    };
    for (const Case& c : cases) {
        const std::string image = scratch.file(std::string(c.type) + ".img");
        // The image is a plain file and no block device, which -F makes mke2fs accept without
        // asking.
        std::vector<std::string> argv = {"mke2fs", "-q", "-F", "-t", c.type, "-b", c.block_size, "-L", "label-" + std::string(c.type),
                                         "-U", kUuid};
        // Extra options go in ahead of the image and the block count, which mke2fs takes by
        // position, the count in units of the -b size.
        argv.insert(argv.end(), c.more.begin(), c.more.end());
        argv.push_back(image);
        argv.push_back(std::to_string(c.blocks));
        const testsupport::ProgramResult made = testsupport::run_program(argv);
        ASSERT_EQ(made.exit_status, 0) << made.err;
        const std::vector<uint8_t> start =
            testsupport::read_file_bytes(image, 0, formats::ext2::kBytesToSuperblockEnd);
        const std::optional<formats::ext2::Superblock> superblock = formats::ext2::read_superblock(start.data());
        // An ASSERT, since the lines below dereference the optional.
        ASSERT_TRUE(superblock) << c.type;
        EXPECT_EQ(superblock->type, c.type);
        EXPECT_EQ(superblock->label, "label-" + std::string(c.type));
        EXPECT_EQ(formats::ext2::uuid_text(superblock->uuid), kUuid);
        EXPECT_EQ(std::to_string(superblock->block_size), c.block_size);
        EXPECT_EQ(superblock->blocks, c.blocks) << c.type;
        // mke2fs creates the file at the length the block count asks for, so the file's size
        // checks bytes() independently of the superblock's own fields.
        EXPECT_EQ(superblock->bytes(), testsupport::file_size(image)) << c.type;
        EXPECT_NE(superblock->created, 0u) << c.type;
    }
}

TEST(Ext2Superblock, RefusesWhatIsNoSuperblock) {
    std::vector<uint8_t> start(formats::ext2::kBytesToSuperblockEnd, 0);
    EXPECT_FALSE(formats::ext2::read_superblock(start.data()));  // no magic
    // The superblock starts 1024 bytes into the file system, and the field offsets count from
    // there.
    testsupport::put_le16(start, 1024 + formats::ext2::kMagicOffset, formats::ext2::kMagic);
    // The magic alone is enough: the zero left in the block size field is a valid logarithm,
    // meaning 1024 << 0 = 1024 bytes.
    EXPECT_TRUE(formats::ext2::read_superblock(start.data()));
    // A block size beyond 64 KiB is no file system's.
    testsupport::put_le32(start, 1024 + formats::ext2::kLogBlockSize, 7);
    // 1024 << 7 is 131072 bytes; 6 would give exactly 64 KiB.
    EXPECT_FALSE(formats::ext2::read_superblock(start.data()));
}

// A mount changes the counts and times, never what the file system is.
TEST(Ext2Superblock, AMountLeavesItTheSameFileSystem) {
    std::vector<uint8_t> start(formats::ext2::kBytesToSuperblockEnd, 0);
    testsupport::put_le16(start, 1024 + formats::ext2::kMagicOffset, formats::ext2::kMagic);
    start[1024 + formats::ext2::kUuid] = 0x51;
    testsupport::put_le32(start, 1024 + formats::ext2::kMkfsTime, 946684800);
    // Decoded before the buffer is altered, as the state that both later reads are compared with.
    // The dereference relies on the magic set above.
    const formats::ext2::Superblock made = *formats::ext2::read_superblock(start.data());
    testsupport::put_le16(start, 1024 + formats::ext2::kMountCount, 4);
    testsupport::put_le32(start, 1024 + formats::ext2::kMountTime, 1800000000);
    testsupport::put_le32(start, 1024 + formats::ext2::kWriteTime, 1800000001);
    const formats::ext2::Superblock used = *formats::ext2::read_superblock(start.data());
    EXPECT_TRUE(used.same_file_system(made));
    EXPECT_EQ(used.mount_count, 4);
    testsupport::put_le32(start, 1024 + formats::ext2::kMkfsTime, 946684801);  // made again, same UUID
    // One second's difference in the creation time is enough to tell the two apart, so the UUID
    // alone does not decide.
    EXPECT_FALSE(formats::ext2::read_superblock(start.data())->same_file_system(made));
}

}  // namespace
