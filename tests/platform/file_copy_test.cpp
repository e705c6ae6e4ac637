// Copying a file of a folder the user gave: only a regular file is copied,
// whole, and a refused or failed copy leaves no target behind.
#include "platform/file_copy.h"

#include <cerrno>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#ifndef _WIN32
#include <sys/stat.h>
#include <unistd.h>
#endif

#include "tests/support/disk_bytes.h"
#include "tests/support/temp_dir.h"

namespace {

class FileCopy : public ::testing::Test {
protected:
    void SetUp() override {
        std::filesystem::create_directory(scratch_.file("given"));
        std::filesystem::create_directory(scratch_.file("given/folder"));
        testsupport::write_whole_file(scratch_.file("given/file"), std::vector<uint8_t>(3000, 0x61));
        folder_ = platform::open_source_folder(user_, scratch_.file("given"));
        ASSERT_TRUE(folder_) << folder_.error;
    }
    void TearDown() override { platform::close_source_folder(folder_); }

    // The errno of a refused copy of `name` (0 when it was copied).
    int Copy(const std::string& name, uint64_t most, uint64_t& copied) {
        errno = 0;
        return platform::copy_source_file(folder_, user_, name, target(), most, copied) ? 0 : errno;
    }
    std::string target() const { return scratch_.file("copy"); }

    testsupport::TempDir scratch_;
    platform::InvokingUser user_ = platform::invoking_user();
    platform::SourceFolder folder_;
};

TEST_F(FileCopy, CopiesARegularFileWhole) {
    uint64_t copied = 0;
    ASSERT_EQ(Copy("file", 3000, copied), 0);
    EXPECT_EQ(copied, 3000u);
    EXPECT_EQ(testsupport::read_whole_file(target()), std::vector<uint8_t>(3000, 0x61));
    // The target is made anew: an existing one is never written through.
    EXPECT_EQ(Copy("file", 3000, copied), EEXIST);
}

TEST_F(FileCopy, RefusesWhatIsNoRegularFileAndLeavesNoTarget) {
#ifndef _WIN32
    std::filesystem::create_symlink("file", scratch_.file("given/link"));
    ASSERT_EQ(::mkfifo(scratch_.file("given/fifo").c_str(), 0600), 0);
#endif
    const struct Case {
        const char* name;
        uint64_t most;
        int error;
    } cases[] = {
        {"missing", 1 << 20, ENOENT},
        {"folder", 1 << 20, EISDIR},
        {"file", 2999, EFBIG},  // one byte too long: nothing of it stays
        {"../file", 1 << 20, EINVAL},
#ifndef _WIN32
        {"link", 1 << 20, ELOOP},
        {"fifo", 1 << 20, EINVAL},
#endif
    };
    for (const Case& c : cases) {
        uint64_t copied = 0;
        EXPECT_EQ(Copy(c.name, c.most, copied), c.error) << c.name;
        EXPECT_FALSE(std::filesystem::exists(target())) << c.name;
    }
}

TEST(SourceFolder, RefusesALinkAndAFile) {
    testsupport::TempDir scratch;
    std::filesystem::create_directory(scratch.file("real"));
    testsupport::write_whole_file(scratch.file("plain"), {1});
    const platform::InvokingUser user = platform::invoking_user();
    platform::SourceFolder file = platform::open_source_folder(user, scratch.file("plain"));
    EXPECT_FALSE(file);
    EXPECT_EQ(file.error, ENOTDIR);
#ifndef _WIN32
    std::filesystem::create_directory_symlink("real", scratch.file("link"));
    platform::SourceFolder link = platform::open_source_folder(user, scratch.file("link"));
    EXPECT_FALSE(link);
    EXPECT_EQ(link.error, ELOOP);
#endif
}

}  // namespace
