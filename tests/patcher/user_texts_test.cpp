// What a user reads of skarpel besides the actions' transcripts: the usage
// text and the man page against the option table, --version, the name a disk
// given by path goes by, and the FAT32 guide the warning names.
#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "patcher/command_line.h"
#include "tests/support/ipod_image.h"
#include "tests/support/run_program.h"
#include "tests/support/temp_dir.h"
#include "tests/support/text_files.h"

namespace {

using testsupport::read_text;

using testsupport::ProgramResult;

// The man page's text as a reader sees it: "\-" is a minus, font changes and
// other escapes of one letter are dropped.
std::string man_page_text(const std::string& source) {
    std::string text;
    for (size_t i = 0; i < source.size(); ++i) {
        if (source[i] != '\\' || i + 1 >= source.size()) {
            text += source[i];
            continue;
        }
        const char next = source[++i];
        if (next == '-') text += '-';
        else if (next == 'e') text += '\\';
        else if (next == 'f' && i + 1 < source.size()) ++i;  // \fB, \fI, \fR, \fP
    }
    return text;
}

// True when `name` stands in `text` as a word of its own: "-a" is not found
// inside "-ab", nor "--list" inside "--listing".
bool has_option_word(const std::string& text, const std::string& name) {
    auto part_of_name = [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '-'; };
    for (size_t at = text.find(name); at != std::string::npos; at = text.find(name, at + 1)) {
        const bool starts = at == 0 || !part_of_name(text[at - 1]);
        const size_t end = at + name.size();
        if (starts && (end == text.size() || !part_of_name(text[end]))) return true;
    }
    return false;
}

ProgramResult skarpel(const std::vector<std::string>& args, const std::string& drives = "") {
    std::vector<std::string> argv = {testsupport::bin_path("skarpel")};
    argv.insert(argv.end(), args.begin(), args.end());
    return testsupport::run_program(argv, "", {{"QUORBEL_DRIVES", drives}});
}

TEST(UserTexts, EveryOptionOfTheTableIsInTheUsageTextAndTheManPage) {
    const std::vector<std::string> names = skarpel_option_names();
    ASSERT_GE(names.size(), 20u);
    const std::string usage = skarpel({"--help"}).err;
    const std::string man_page = man_page_text(read_text(testsupport::source_dir() + "/patcher/skarpel.1"));
    ASSERT_FALSE(man_page.empty());
    for (const std::string& name : names) {
        EXPECT_TRUE(has_option_word(usage, name)) << name << " is missing from skarpel --help";
        EXPECT_TRUE(has_option_word(man_page, name)) << name << " is missing from skarpel.1";
    }
    // The forms that are not in the table.
    for (const std::string name : {"--scan", "--help", "--version"}) {
        EXPECT_TRUE(has_option_word(usage, name)) << name << " is missing from skarpel --help";
        EXPECT_TRUE(has_option_word(man_page, name)) << name << " is missing from skarpel.1";
    }
}

// Every option word of the usage text (a word that begins with "-") is in
// the man page, and every option the man page describes (the heading of
// each of its entries) is in the usage text: `-h` too.
TEST(UserTexts, TheUsageTextAndTheManPageListTheSameOptions) {
    const std::string usage = skarpel({"--help"}).err;
    const std::string source = read_text(testsupport::source_dir() + "/patcher/skarpel.1");
    const std::string man_page = man_page_text(source);
    auto option_words = [](const std::string& text) {
        std::vector<std::string> words;
        for (size_t at = 0; at < text.size(); at++) {
            const bool starts = text[at] == '-' && (at == 0 || std::isspace(static_cast<unsigned char>(text[at - 1])) ||
                                                    text[at - 1] == '|' || text[at - 1] == '"');
            size_t end = at;
            while (end < text.size() && (std::isalnum(static_cast<unsigned char>(text[end])) || text[end] == '-')) end++;
            if (starts && end > at + 1 && std::isalpha(static_cast<unsigned char>(text[end - 1])))
                words.push_back(text.substr(at, end - at));
            at = std::max(at, end);
        }
        return words;
    };
    const std::vector<std::string> in_usage = option_words(usage);
    ASSERT_GE(in_usage.size(), 20u);
    for (const std::string& word : in_usage)
        EXPECT_TRUE(has_option_word(man_page, word)) << word << " of skarpel --help is missing from skarpel.1";
    // The man page's entries: the line after each ".TP" that names an option.
    std::istringstream lines(source);
    std::string line;
    int headings = 0;
    for (bool heading = false; std::getline(lines, line);) {
        if (heading && (line.starts_with(".B ") || line.starts_with(".BR ")))
            for (const std::string& word : option_words(man_page_text(line.substr(line.find(' ')))))
                if (word.size() > 1) {
                    headings++;
                    EXPECT_TRUE(has_option_word(usage, word)) << word << " of skarpel.1 is missing from skarpel --help";
                }
        heading = line == ".TP";
    }
    EXPECT_GE(headings, 20);
    EXPECT_TRUE(has_option_word(usage, "-h")) << usage;
}

// "--version" says the version on its first line (what scripts read), then
// the licence, on standard output, and touches no disk: with a drive table
// naming a disk that is not there, a scan would report it.
TEST(UserTexts, VersionPrintsTheVersionAndTheLicenceAndOpensNoDisk) {
    testsupport::TempDir dir;
    ProgramResult r = skarpel({"--version"}, dir.file("absent.img") + "@2048");
    EXPECT_EQ(r.exit_status, 0);
    const std::string first_line = r.out.substr(0, r.out.find('\n') + 1);
    EXPECT_EQ(first_line, "skarpel " QUORBEL_TEST_PROJECT_VERSION " (Quorbel)\n") << r.out;
    EXPECT_NE(r.out.find("\nLicense GPL-2.0-or-later: "), std::string::npos) << r.out;
    EXPECT_TRUE(r.out.ends_with("\n")) << r.out;
    EXPECT_EQ(r.err, "");
}

// A disk is named as this system names it: a drive number by its path in the
// drive table (on Linux), a file by the name the user typed, with or without
// "./" and "@N"; a name that stands for nothing is told as typed.
TEST(UserTexts, ADiskIsNamedAsTheUserNamedIt) {
    testsupport::TempDir dir;
    testsupport::IpodImageSpec spec = testsupport::video_ipod_spec(0);
    spec.partitions = {{63, 2048, 0x00, "Apple_MDFW"}, {2111, 2048, 0x0B, "Apple_HFS"}};
    spec.total_bytes = 4159ull * 2048;
    testsupport::build_ipod_image(dir.file("ipod.img"), spec);
    const std::string skarpel_path = testsupport::bin_path("skarpel");
    // Run from the image's folder, so that the relative names work.
    auto run_in_folder = [&](const std::string& argument) {
        return testsupport::run_program(
            {"/bin/sh", "-c", "cd \"$1\" && exec \"$2\" \"$3\" -l", "sh", dir.path(), skarpel_path, argument}, "",
            {{"QUORBEL_DRIVES", dir.file("ipod.img") + "@2048"}});
    };
    struct Found {
        std::string argument, named;
        int status;
    } found[] = {
        {"./ipod.img@2048", "./ipod.img@2048", 0},
        {"ipod.img@2048", "ipod.img@2048", 0},
        {dir.file("ipod.img") + "@2048", dir.file("ipod.img") + "@2048", 0},
        {"0", dir.file("ipod.img"), 0},
        // 512-byte sectors: not read as an iPod, but opened and named.
        {"ipod.img", "ipod.img", 1},
    };
    for (const Found& c : found) {
        SCOPED_TRACE(c.argument);
        ProgramResult r = run_in_folder(c.argument);
        EXPECT_EQ(r.exit_status, c.status) << r.err;
        EXPECT_NE(r.err.find("[INFO] Reading partition table from " + c.named + "\n"), std::string::npos) << r.err;
    }
    struct Missing {
        std::string argument, refusal;
    } missing[] = {
        {"./absent.img@2048", "[ERR]  Could not open ./absent.img@2048 (./absent.img)\n"},
        {"absent.img", "[ERR]  Could not open absent.img\n"},
        {"1", "[ERR]  Could not open drive 1\n"},
    };
    for (const Missing& c : missing) {
        SCOPED_TRACE(c.argument);
        ProgramResult r = run_in_folder(c.argument);
        EXPECT_EQ(r.exit_status, 1);
        EXPECT_NE(r.err.find(c.refusal), std::string::npos) << r.err;
        EXPECT_EQ(r.err.find("PhysicalDrive"), std::string::npos) << r.err;
    }
}

// Installed, skarpel finds the guide beside it (<prefix>/share/doc/quorbel)
// and names that file.
TEST(UserTexts, TheFat32WarningNamesTheInstalledGuide) {
    testsupport::TempDir dir;
    const std::string prefix = dir.file("prefix");
    std::filesystem::create_directories(prefix + "/bin");
    std::filesystem::create_directories(prefix + "/share/doc/quorbel");
    std::filesystem::copy_file(testsupport::bin_path("skarpel"), prefix + "/bin/skarpel");
    std::filesystem::copy_file(testsupport::source_dir() + "/docs/fat32-conversion.md",
                               prefix + "/share/doc/quorbel/fat32-conversion.md");
    testsupport::IpodImageSpec spec = testsupport::video_ipod_spec(0);
    spec.map = testsupport::PartitionMap::apple;
    spec.partitions = {{63, 2048, 0x00, "Apple_MDFW"}, {2111, 2048, 0x0B, "Apple_HFS"}};
    spec.total_bytes = 4159ull * 2048;
    testsupport::build_ipod_image(dir.file("mac.img"), spec);
    ProgramResult r = testsupport::run_program({prefix + "/bin/skarpel", "0", "-l"}, "",
                                               {{"QUORBEL_DRIVES", dir.file("mac.img") + "@2048"}});
    EXPECT_EQ(r.exit_status, 0) << r.err;
    EXPECT_NE(r.out.find("[INFO] *** See " + prefix + "/share/doc/quorbel/fat32-conversion.md\n"), std::string::npos)
        << r.out;
}

}  // namespace
