// The rules the platform layer keeps once for every system: which names may
// stand for an entry of the user's folders, the steps of a folder path below
// a base folder, and the making of a file under a name nobody holds.  Built
// for Windows too, where the same rules must hold.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <string>
#include <vector>

#include "platform/portable/unique_names.h"
#include "platform/user_folders.h"

namespace {

TEST(PlainEntryName, OneNameInsideAFolderOnEverySystem) {
    for (const std::string name : {"manifest.txt", ".unfinished-2026-01-01T00-00-00Z", "2026-12-15T10-54-31Z-02",
                                   "install-2026-12-15T10-54-31Z.log", "a b", "..."})
        EXPECT_TRUE(platform::is_plain_entry_name(name)) << name;
    const std::string refused[] = {"", ".", "..", "a/b", "/", "a\\b", "..\\x", "C:", "a:b", std::string("a\0b", 3)};
    for (const std::string& name : refused) EXPECT_FALSE(platform::is_plain_entry_name(name)) << name;
}

TEST(PlainEntryName, AFolderPathBelowTheBaseIsPlainStepsOnly) {
    EXPECT_EQ(platform::relative_folder_steps("quorbel/backups"), (std::vector<std::string>{"quorbel", "backups"}));
    EXPECT_EQ(platform::relative_folder_steps("quorbel"), (std::vector<std::string>{"quorbel"}));
    for (const char* relative : {"", "/quorbel", "quorbel/", "quorbel//backups", "quorbel/../../x", "./quorbel",
                                 "quorbel\\backups", "C:/quorbel"})
        EXPECT_EQ(platform::relative_folder_steps(relative), std::nullopt) << relative;
}

// A stand-in for a system's call: the names it is asked for, and what it
// answers for each in turn (the last answer repeats).
std::vector<std::string> asked;
std::vector<int> answers;

int answer_in_turn(const std::string& path) {
    asked.push_back(path);
    return answers[std::min(asked.size(), answers.size()) - 1];
}

TEST(UniqueName, TriesNewDigitsWhileTheNameIsTakenAndStopsAtAnyOtherError) {
    struct Case {
        const char* what;
        std::vector<int> answers;
        size_t tries;
        bool made;
        int error;
    };
    const Case cases[] = {
        {"free at once", {0}, 1, true, 0},
        {"taken three times", {EEXIST, EEXIST, EEXIST, 0}, 4, true, 0},
        {"refused", {EACCES}, 1, false, EACCES},
        {"taken, then refused", {EEXIST, ENOSPC}, 2, false, ENOSPC},
        {"always taken", {EEXIST}, 100, false, EEXIST},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        asked.clear();
        answers = c.answers;
        errno = 0;
        const std::optional<std::string> made =
            platform::make_with_unique_name("folder", '/', "patcher-", ".bat", answer_in_turn);
        EXPECT_EQ(asked.size(), c.tries);
        ASSERT_EQ(made.has_value(), c.made);
        if (made) {
            EXPECT_EQ(*made, asked.back());
        } else {
            EXPECT_EQ(errno, c.error);
        }
        for (const std::string& path : asked) {
            ASSERT_EQ(path.rfind("folder/patcher-", 0), 0u) << path;
            const std::string digits = path.substr(15, path.size() - 15 - 4);
            EXPECT_EQ(path.substr(path.size() - 4), ".bat");
            EXPECT_TRUE(!digits.empty() && digits.size() <= 4 &&
                        digits.find_first_not_of("0123456789ABCDEF") == std::string::npos)
                << path;
        }
    }
}

}  // namespace
