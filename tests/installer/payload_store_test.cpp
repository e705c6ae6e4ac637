// The temporary files: one private folder, the names made in it (four on
// Linux, with no suffix: the tool runs without a batch file), the payloads
// written byte for byte and never through a link, and everything removed
// again.
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "installer/engine_internal.h"
#include "tests/installer/engine_fixture.h"

namespace {

using namespace enginetest;
namespace fs = std::filesystem;

// Follows the temporary files through their life: MakeTempFileNames creates a private folder with
// four empty placeholders and puts their paths in the session, ExtractPayload fills the one
// belonging to a kind, and DeleteTempFiles clears up. The names must be made first, since
// extraction writes only to a name that is set and whose folder still exists. The kinds used are 0
// for the patcher, 2 for the loader and 5 for the template; the backup has a name but no payload
// here. Calls return 1 for success and 0 for refusal, with the reason kept in the session.
class PayloadStore : public ::testing::Test {
protected:
    testsupport::TempDir dir;
    // Declared after dir because it is built from it: members are constructed in the order they
    // are declared and destroyed in reverse.
    EngineSession session{dir};

    static std::string folder_of(const char* path) { return fs::path(path).parent_path().string(); }
    std::vector<std::string> entries_of(const std::string& folder) {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().string());
        // Directory order is unspecified, so both sides of a comparison are sorted.
        std::sort(names.begin(), names.end());
        return names;
    }
};

TEST_F(PayloadStore, MakesFourNamesInOnePrivateFolder) {
    ASSERT_EQ(MakeTempFileNames(session), 1) << InstallFailureReason(session);
    const std::string folder = folder_of(session.PatcherPath);
    EXPECT_EQ(fs::path(folder).parent_path(), fs::path(session.temp_dir()));
    struct stat st {};
    ASSERT_EQ(::stat(folder.c_str(), &st), 0);
    // The mask keeps the set-user, set-group and sticky bits as well, so these must be clear too.
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    EXPECT_EQ(st.st_uid, ::getuid());

    for (const char* path : {session.PatcherPath, session.LoaderPath, session.TemplatePath, session.BackupPath}) {
        EXPECT_EQ(folder_of(path), folder) << path;
        EXPECT_TRUE(fs::path(path).filename().string().starts_with("tmp")) << path;
        EXPECT_TRUE(std::string(path).ends_with(".tmp")) << path;  // the tool has no ".exe" here
    }

    // Exactly the four placeholders exist, empty, each the file of its name.
    std::vector<std::string> expected = {session.PatcherPath, session.LoaderPath, session.TemplatePath,
                                         session.BackupPath};
    std::sort(expected.begin(), expected.end());
    // Comparing whole lists also catches two equal names: they would stand twice in expected but
    // once in the folder.
    EXPECT_EQ(entries_of(folder), expected);
    for (const std::string& name : expected) EXPECT_EQ(fs::file_size(name), 0u) << name;
}

TEST_F(PayloadStore, WritesEachPayloadByteForByte) {
    ASSERT_EQ(MakeTempFileNames(session), 1);
    struct Case {
        int kind;
        const char* target;
        std::string source;
        unsigned mode;
    };
    // Only the patcher gets the execute bit; the other two are data, and none is open to group or
    // others.
    for (const Case& c : {Case{0, session.PatcherPath, patcher_file(), 0700},
                          Case{2, session.LoaderPath, loader_file(), 0600},
                          Case{5, session.TemplatePath, template_file(), 0600}}) {
        ASSERT_EQ(ExtractPayload(session, c.kind), 1) << InstallFailureReason(session);
        EXPECT_EQ(testsupport::read_whole_file(c.target), testsupport::read_whole_file(c.source)) << c.kind;
        EXPECT_EQ(fs::status(c.target).permissions(), static_cast<fs::perms>(c.mode)) << c.kind;
    }
    EXPECT_EQ(fs::file_size(session.TemplatePath), 2048u);
    // A real loader may have another length, so then only its source file gives the size.
    EXPECT_EQ(fs::file_size(session.LoaderPath), QUORBEL_LOADER_IS_STANDIN ? 53276u : fs::file_size(loader_file()));

    EXPECT_EQ(ExtractPayload(session, 1), 0);
    EXPECT_NE(InstallFailureReason(session).find("no payload of kind 1"), std::string::npos);
}

TEST_F(PayloadStore, NeverWritesThroughALink) {
    ASSERT_EQ(MakeTempFileNames(session), 1);
    const std::string outside = dir.file("outside");
    testsupport::write_whole_file(outside, {1, 2, 3});
    fs::remove(session.TemplatePath);
    // The placeholder becomes a link to a file outside the folder. Extraction has to succeed by
    // replacing the link, leaving the three bytes it pointed to as they were.
    fs::create_symlink(outside, session.TemplatePath);

    ASSERT_EQ(ExtractPayload(session, 5), 1) << InstallFailureReason(session);
    EXPECT_FALSE(fs::is_symlink(session.TemplatePath));
    EXPECT_EQ(fs::file_size(session.TemplatePath), 2048u);
    EXPECT_EQ(testsupport::read_whole_file(outside), (std::vector<uint8_t>{1, 2, 3}));
}

TEST_F(PayloadStore, DeleteTempFilesRemovesEveryFileAndTheFolder) {
    DeleteTempFiles(session);  // nothing made yet: nothing to do
    ASSERT_EQ(MakeTempFileNames(session), 1);
    const std::string folder = folder_of(session.PatcherPath);
    for (int kind : {0, 2, 5}) ASSERT_EQ(ExtractPayload(session, kind), 1);
    testsupport::write_whole_file(session.BackupPath, std::vector<uint8_t>(2048, 7));
    // The log is a file beyond the four names, so the removal has to know of it separately.
    testsupport::write_whole_file(installer::PatcherLogPath(session), {'y'});

    DeleteTempFiles(session);
    EXPECT_FALSE(fs::exists(folder));
    EXPECT_TRUE(fs::is_empty(session.temp_dir()));
    EXPECT_NE(session.PatcherPath[0], '\0');  // the names stay
    DeleteTempFiles(session);                // and a second call finds nothing left
    EXPECT_EQ(ExtractPayload(session, 2), 0);  // a name whose folder is gone is not recreated
}

TEST_F(PayloadStore, RefusesATemporaryDirectoryWithoutRoomForTheNames) {
    // Each round adds 41 characters, a slash and a 40-character name, so every part stays within
    // the usual 255-character limit for one name and only the whole path is too long.
    std::string deep = session.temp_dir();
    while (deep.size() < 480) deep += "/" + std::string(40, 'd');
    // The directory really exists, so its length is what the refusal is about.
    fs::create_directories(deep);
    setenv("TMPDIR", deep.c_str(), 1);

    EXPECT_EQ(MakeTempFileNames(session), 0);
    EXPECT_NE(InstallFailureReason(session).find("too long"), std::string::npos) << InstallFailureReason(session);
    // The refusal is all or nothing: not one of the four names may stay set.
    for (const char* path : {session.PatcherPath, session.LoaderPath, session.TemplatePath, session.BackupPath})
        EXPECT_EQ(path[0], '\0');
    EXPECT_TRUE(fs::is_empty(deep));
    EXPECT_EQ(ExtractPayload(session, 5), 0);  // unset names are never written
}

}  // namespace
