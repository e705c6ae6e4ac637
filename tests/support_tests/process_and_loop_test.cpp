// Child processes, temporary folders and loop devices behave as tests rely on.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "tests/support/disk_bytes.h"
#include "tests/support/ipod_image.h"
#include "tests/support/loop_device.h"
#include "tests/support/run_program.h"
#include "tests/support/temp_dir.h"

namespace testsupport {
namespace {

// Checks the helpers that start programs, make scratch folders and attach loop devices. The tests
// build on each other: the loop test keeps its image in a TempDir and questions the system through
// run_program. Where cleanup matters, the object lives in an inner block, and the test looks from
// outside that block for anything left behind.
TEST(RunProgram, CapturesStreamsStatusInputAndEnvironment) {
    struct Case {
        std::vector<std::string> argv;
        std::string input;
        int status;
        std::string out, err;
    } cases[] = {
        {{"sh", "-c", "echo out; echo err >&2; exit 3"}, "", 3, "out\n", "err\n"},
        {{"cat"}, "fed\nlines", 0, "fed\nlines", ""},
        {{"cat"}, "", 0, "", ""},
        {{"sh", "-c", "kill -TERM $$"}, "", 128 + 15, "", ""},
        {{"sh", "-c", "printf %s \"$QUORBEL_PROBE\""}, "", 0, "set", ""},
        {{"/nonexistent/program"}, "", 127, "", "cannot run /nonexistent/program: No such file or directory\n"},
    };
    for (const Case& c : cases) {
        ProgramResult r = run_program(c.argv, c.input, {{"QUORBEL_PROBE", "set"}});
        EXPECT_EQ(r.exit_status, c.status) << c.argv.back();
        EXPECT_EQ(r.out, c.out) << c.argv.back();
        EXPECT_EQ(r.err, c.err) << c.argv.back();
    }
}

TEST(RunProgram, LargeStreamsBothWaysDoNotDeadlock) {
    std::string input(3 << 20, 'x');
    // head puts 2000000 bytes on stderr before cat reads any input, and both amounts exceed a
    // pipe's buffer. run_program must therefore drain output while its input is still blocked;
    // sending all the input first would hang both sides.
    ProgramResult r = run_program({"sh", "-c", "head -c 2000000 /dev/zero >&2; cat"}, input);
    EXPECT_EQ(r.exit_status, 0);
    EXPECT_EQ(r.out.size(), input.size());
    EXPECT_EQ(r.err.size(), 2000000u);
}

TEST(TempDir, IsPrivateUniqueAndRemoved) {
    std::string kept;
    {
        TempDir a, b;
        EXPECT_NE(a.path(), b.path());
        EXPECT_NE(a.path().find("quorbel-test-"), std::string::npos);
        write_whole_file(a.file("x"), {1, 2, 3});
        // With a file inside a subfolder, removal has to recurse to make the folder disappear.
        std::filesystem::create_directory(a.file("sub"));
        write_whole_file(a.file("sub/y"), {4});
        struct stat st {};
        ASSERT_EQ(stat(a.path().c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0700u);
        kept = a.path();
    }
    EXPECT_FALSE(std::filesystem::exists(kept));
}

TEST(LoopDevice, AttachesWith2048ByteSectorsAndDetaches) {
    TempDir dir;
    std::string image = dir.file("loop.img");
    build_ipod_image(image, video_ipod_spec(16ull << 20));
    std::string device;
    {
        QUORBEL_REQUIRE_LOOP(loop, image);
        // Copied out because loop ends with this block, while the losetup check below still names
        // the device.
        device = loop->path();
        ProgramResult ss = run_program({"blockdev", "--getss", device});
        EXPECT_EQ(ss.out, "2048\n");
        // 0x47 is byte 71, so this read through the device starts off a sector boundary.
        EXPECT_EQ(read_file_bytes(device, 0x47, 4), read_file_bytes(image, 0x47, 4));
    }
    ProgramResult attached = run_program({"losetup", "-j", image});
    EXPECT_EQ(attached.out, "") << device << " was left attached";
}

}  // namespace
}  // namespace testsupport
