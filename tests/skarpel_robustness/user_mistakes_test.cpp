// The mistakes people make at a shell, run through the real skarpel: an output
// file that is the disk being read, a name too long for the tool, a sector
// size no disk has, something that is no disk named as one, a run without
// the rights to open disks, and a copy that fails half-way.  Each is refused
// (or cleaned up) with words that say what happened and a status that is not 0.
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/disk_bytes.h"
#include "tests/support/ipod_image.h"
#include "tests/support/loop_device.h"
#include "tests/support/run_program.h"
#include "tests/support/temp_dir.h"

namespace {

using testsupport::IpodImageSpec;
using testsupport::ProgramResult;

constexpr int kFailed = 6;

std::string after_banner(const std::string& err) { return err.substr(err.find('\n') + 1); }

// The video iPod's firmware partition cut to 2048 sectors, then a data partition.
IpodImageSpec compact_video() {
    IpodImageSpec spec = testsupport::video_ipod_spec(0);
    spec.partitions = {{63, 2048, 0x00, "Apple_MDFW"}, {2111, 2048, 0x0B, "Apple_HFS"}};
    spec.total_bytes = 4159ull * 2048;
    return spec;
}

// A loop device with its partitions scanned (/dev/loopNp1 ...), detached on
// every path.  Null when the system gives none.
class PartitionedLoop {
public:
    static std::unique_ptr<PartitionedLoop> attach(const std::string& image) {
        ProgramResult r;
        {
            testsupport::LoopAttachTurn turn;
            r = testsupport::run_program({"losetup", "--find", "--show", "-P", "-b", "2048", image});
        }
        if (r.exit_status != 0 || r.out.empty()) return nullptr;
        auto loop = std::unique_ptr<PartitionedLoop>(new PartitionedLoop(r.out.substr(0, r.out.find('\n'))));
        // Some kernels leave the scan to user space; a partition already there makes this fail harmlessly.
        testsupport::run_program({"partx", "--add", loop->path()});
        testsupport::run_program({"udevadm", "settle", "--timeout=5"});
        return loop;
    }
    ~PartitionedLoop() { testsupport::run_program({"losetup", "-d", path_}); }
    const std::string& path() const { return path_; }

private:
    explicit PartitionedLoop(std::string path) : path_(std::move(path)) {}
    std::string path_;
};

class UserMistakes : public testing::Test {
protected:
    void SetUp() override {
        image = dir.file("ipod.img");
        testsupport::build_ipod_image(image, compact_video());
        drives = image + "@2048";
    }
    // A bounded run: a program that hangs in an open fails the test instead
    // of stalling it.  `as` is put in front of the program (another user).
    ProgramResult skarpel(std::vector<std::string> args, std::vector<std::pair<std::string, std::string>> env = {},
                          std::vector<std::string> as = {}) {
        std::vector<std::string> argv = {"timeout", "60"};
        argv.insert(argv.end(), as.begin(), as.end());
        argv.push_back(testsupport::bin_path("skarpel"));
        argv.insert(argv.end(), args.begin(), args.end());
        env.emplace_back("QUORBEL_DRIVES", drives);
        return testsupport::run_program(argv, "", env);
    }
    std::string image_digest() { return testsupport::digest_of_range(image, 0, testsupport::file_size(image)); }

    testsupport::TempDir dir;
    std::string image, drives;
};

std::string refusal_of_output(const std::string& output, const std::string& drive_name) {
    return "[ERR]  Output file " + output + " is the disk " + drive_name +
           " or a part of it: writing it would destroy the disk.\n";
}

TEST_F(UserMistakes, AnOutputFileThatLeadsToTheDiskImageIsRefused) {
    std::string symlink = dir.file("link.img"), hardlink = dir.file("hard.img");
    std::filesystem::create_symlink(image, symlink);
    std::filesystem::create_hard_link(image, hardlink);
    int held = ::open(image.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(held, 0);
    std::string through_fd = "/proc/" + std::to_string(::getpid()) + "/fd/" + std::to_string(held);
    std::string dotted = dir.path() + "/./../" + std::filesystem::path(dir.path()).filename().string() + "/ipod.img";
    std::string before = image_digest();
    for (const char* option : {"-r", "-rf", "--read-partition", "--read-firmware"}) {
        for (const std::string& output : {image, symlink, hardlink, through_fd, dotted}) {
            SCOPED_TRACE(std::string(option) + " " + output);
            ProgramResult r = skarpel({"0", option, output});
            EXPECT_EQ(r.exit_status, kFailed);
            EXPECT_EQ(r.out, "");
            EXPECT_EQ(after_banner(r.err), refusal_of_output(output, image));
        }
    }
    ::close(held);
    EXPECT_EQ(image_digest(), before);
    EXPECT_EQ(testsupport::file_size(image), compact_video().total_bytes);
}

// The disk as a loop device: its own node, the file behind it, and a
// partition of it all lead to the same bytes; and the other way round, a
// loop device over the image leads to the image.  The refusal comes before
// the disk is identified, so the partitioned disk need not be an iPod.
TEST_F(UserMistakes, AnOutputThatLeadsToTheDiskThroughABlockDeviceIsRefused) {
    std::string plain = dir.file("plain.img");
    testsupport::write_whole_file(plain, std::vector<uint8_t>(8 << 20));
    ProgramResult table = testsupport::run_program({"sfdisk", "--quiet", plain}, "start=64, size=1024, type=83\n");
    ASSERT_EQ(table.exit_status, 0) << table.err;
    auto loop = PartitionedLoop::attach(image);
    auto partitioned = PartitionedLoop::attach(plain);
    if (!loop || !partitioned) GTEST_SKIP() << "loop devices are not available";
    std::string before = image_digest(), plain_before = testsupport::digest_of_range(plain, 0, 8 << 20);
    // A drive given by number is named by its path in the drive table.
    struct Case {
        std::string drives, drive_name, output;
        bool by_number;
    } cases[] = {
        {loop->path(), loop->path(), loop->path(), true},
        {loop->path(), loop->path(), image, true},
        {image + "@2048", image, loop->path(), true},
        {partitioned->path(), partitioned->path(), partitioned->path() + "p1", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.drives + " -> " + c.output);
        // The partition's node may come a moment after the scan, while the device manager is busy.
        struct stat st {};
        for (int tries = 0; tries < 100 && ::stat(c.output.c_str(), &st) != 0; ++tries)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        if (::stat(c.output.c_str(), &st) != 0) {
            ADD_FAILURE() << c.output << " is missing: the partition was not scanned";
            continue;
        }
        drives = c.drives;
        std::string disk = c.by_number ? "0" : c.drives;
        for (const char* option : {"-r", "-rf"}) {
            ProgramResult r = skarpel({disk, option, c.output});
            EXPECT_EQ(r.exit_status, kFailed) << option;
            EXPECT_EQ(after_banner(r.err), refusal_of_output(c.output, c.drive_name)) << option;
        }
    }
    loop.reset();
    partitioned.reset();
    EXPECT_EQ(image_digest(), before);
    EXPECT_EQ(testsupport::digest_of_range(plain, 0, 8 << 20), plain_before);
}

// A failed copy leaves no partial output behind; an output elsewhere is fine.
TEST_F(UserMistakes, AFailedCopyRemovesItsPartialOutput) {
    struct Case {
        std::string option, plan, failure;
    } cases[] = {
        // The partition's one chunk reaches the file only in part.
        {"-r", "write:1:short", "[ERR]  --read-partition failed.\n"},
        // The header is written, the image is not.
        {"-rf", "write:2", "[ERR]  --read-firmware failed.\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.option);
        std::string output = dir.file("out.bin");
        testsupport::write_whole_file(output, testsupport::image_pattern(100, 3));  // an older copy
        ProgramResult r = skarpel({"0", c.option, output}, {{"QUORBEL_FAULT_PLAN", c.plan}});
        EXPECT_EQ(r.exit_status, kFailed);
        EXPECT_NE(r.err.find(c.failure), std::string::npos) << r.err;
        EXPECT_NE(r.err.find("[INFO] Partial output file " + output + " removed.\n"), std::string::npos) << r.err;
        EXPECT_FALSE(std::filesystem::exists(output));

        ProgramResult good = skarpel({"0", c.option, output});
        EXPECT_EQ(good.exit_status, 0) << good.err;
        EXPECT_TRUE(std::filesystem::exists(output));
        std::filesystem::remove(output);
    }
}

// A small file system mounted for one test, unmounted on every path.
class SmallFileSystem {
public:
    explicit SmallFileSystem(const std::string& folder) : folder_(folder) {
        std::filesystem::create_directories(folder);
        mounted_ = testsupport::run_program({"mount", "-t", "tmpfs", "-o", "size=1m", "tmpfs", folder}).exit_status == 0;
    }
    ~SmallFileSystem() {
        if (mounted_) testsupport::run_program({"umount", folder_});
    }
    bool mounted() const { return mounted_; }

private:
    std::string folder_;
    bool mounted_ = false;
};

// The same on a real file system that fills up: the 4 MiB partition does not
// fit a 1 MiB one.
TEST_F(UserMistakes, ACopyOntoAFullFileSystemFailsAndCleansUp) {
    SmallFileSystem small(dir.file("small"));
    if (!small.mounted()) GTEST_SKIP() << "cannot mount a tmpfs here";
    std::string output = dir.file("small/partition.bin");
    ProgramResult r = skarpel({"0", "-r", output});
    EXPECT_EQ(r.exit_status, kFailed);
    EXPECT_NE(r.err.find("[ERR]  --read-partition failed.\n"), std::string::npos) << r.err;
    EXPECT_TRUE(r.err.ends_with("[INFO] Partial output file " + output + " removed.\n")) << r.err;
    EXPECT_FALSE(std::filesystem::exists(output));
}

// A reader of the output that is gone (`skarpel 0 -ab LOADER 2>&1 | head`,
// the reader leaving before the first line): the lines are lost, and the
// action is done all the same, to the same bytes as a run whose output is
// read.
TEST_F(UserMistakes, AReaderThatGoesAwayDoesNotStopAWritingAction) {
    const std::string loader = dir.file("loader.bin");
    testsupport::write_whole_file(loader, std::vector<uint8_t>(6000, 0x5a));
    const std::string read_through = dir.file("read-through.img");
    ASSERT_EQ(testsupport::run_program({"cp", image, read_through}).exit_status, 0);
    const ProgramResult plain =
        testsupport::run_program({testsupport::bin_path("skarpel"), read_through + "@2048", "-ab", loader});
    ASSERT_EQ(plain.exit_status, 0) << plain.err;

    // bash's process substitution gives a pipe whose reader has ended
    // before the tool starts: every write to it fails.
    const ProgramResult gone = testsupport::run_program(
        {"timeout", "60", "bash", "-c", "exec {out}> >(exit 0); wait $!; \"$@\" >&$out 2>&$out", "bash",
         testsupport::bin_path("skarpel"), "0", "-ab", loader},
        "", {{"QUORBEL_DRIVES", drives}});
    EXPECT_EQ(gone.exit_status, 0) << gone.err;
    EXPECT_EQ(image_digest(), testsupport::digest_of_range(read_through, 0, testsupport::file_size(read_through)));
}

// A name longer than the tool's name buffer is refused, not cut short: cut
// short, this one would name a different disk image that exists.
TEST_F(UserMistakes, ANameTooLongForTheToolIsRefusedNotShortened) {
    // A path is its own name: path + "@2048" is 4095 characters, the most the name may hold.
    size_t path_length = 4095 - 5;
    std::string path = dir.path();
    while (path_length - path.size() > 256) path += "/" + std::string(199, 'd');
    std::filesystem::create_directories(path);
    path += "/" + std::string(path_length - path.size() - 1, 'f');
    ASSERT_EQ(path.size(), path_length);
    testsupport::build_ipod_image(path, compact_video());

    ProgramResult fits = skarpel({path + "@2048", "-l"});
    EXPECT_EQ(fits.exit_status, 0) << fits.out << fits.err;
    // One digit more: "@20480" is no sector size, and the whole name no longer fits.
    ProgramResult too_long = skarpel({path + "@20480", "-l"});
    EXPECT_EQ(too_long.exit_status, 1);
    EXPECT_EQ(too_long.out, " Error opening disk: File name too long\n");
    EXPECT_EQ(after_banner(too_long.err),
              "[ERR]  Could not open " + path + "@20480: the name is too long\n");
}

TEST_F(UserMistakes, SectorSizesNoDiskHasAreRefused) {
    for (const char* size : {"0", "1", "256", "1000", "8192", "65536", "99999999999"}) {
        SCOPED_TRACE(size);
        std::string entry = image + "@" + size;
        const std::string detail = ": its sector size (after \"@\") must be a power of two from 512 to 4096\n";
        drives = entry;
        ProgramResult by_number = skarpel({"0", "-l"});
        EXPECT_EQ(by_number.exit_status, 1);
        EXPECT_EQ(by_number.out, " Error opening disk: Invalid argument\n");
        EXPECT_EQ(after_banner(by_number.err), "[ERR]  Could not open " + image + detail);
        ProgramResult by_path = skarpel({entry, "-l"});
        EXPECT_EQ(by_path.exit_status, 1);
        EXPECT_EQ(after_banner(by_path.err),
                  "[ERR]  Could not open " + entry + " (" + image + ")" + detail);
    }
}

// A FIFO, a socket, a character device or a folder named as the disk is
// refused at once: nothing waits for a writer that never comes.
TEST_F(UserMistakes, SomethingThatIsNoDiskIsRefusedWithoutWaiting) {
    std::string fifo = dir.file("disk.fifo"), socket_path = dir.file("disk.sock");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    int sock = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    ASSERT_LT(socket_path.size(), sizeof(address.sun_path));
    std::copy(socket_path.begin(), socket_path.end(), address.sun_path);
    ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
    struct Case {
        std::string path, reason;
    } cases[] = {
        {fifo, "Block device required"},
        {socket_path, "No such device or address"},
        {"/dev/zero", "Block device required"},
        {dir.path(), "Is a directory"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        drives = c.path;
        ProgramResult r = skarpel({"0", "--install"});
        EXPECT_EQ(r.exit_status, 1);
        EXPECT_EQ(r.out, " Error opening disk: " + c.reason + "\n");
        // The scan passes over it like any drive that does not open.
        drives = c.path + ":" + image + "@2048";
        ProgramResult scan = skarpel({"--scan"});
        EXPECT_EQ(scan.exit_status, 0);
        EXPECT_EQ(scan.out,
                  "[INFO] Scanning disk devices...\n"
                  "[INFO] Ipod found - Video (aka 5th Generation) (\"winpod\") - disk device 1\n");
    }
    ::close(sock);
}

// Run by an ordinary user, the scan cannot open the disks: it says so, and
// that skarpel needs root, behind the lines it always prints.
TEST_F(UserMistakes, AScanWithoutTheRightsToOpenDisksSaysSo) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to run skarpel as another user";
    const std::string denied =
        "[ERR]  1 disk(s) could not be opened: permission denied.\n"
        "[ERR]  skarpel needs to run as root to open disks (for example: sudo skarpel --scan).\n";
    auto as_nobody = [&](std::vector<std::string> args) {
        return skarpel(args, {}, {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"});
    };
    // The test's folder is the owner's alone, so the image cannot be opened.
    ProgramResult scan = as_nobody({"--scan"});
    EXPECT_EQ(scan.exit_status, 0) << scan.err;
    EXPECT_EQ(scan.out, "[INFO] Scanning disk devices...\n");
    EXPECT_EQ(after_banner(scan.err), "[ERR]  No ipods found.\n" + denied);

    ProgramResult automatic = as_nobody({"-l"});
    EXPECT_EQ(automatic.exit_status, 0);
    EXPECT_EQ(after_banner(automatic.err),
              "[ERR]  No ipods found, aborting\n"
              "[ERR]  Please connect your ipod and ensure it is in disk mode\n"
              "[ERR]  Please refer to the Velkor manual if you continue to have problems.\n" +
                  denied);

    ProgramResult named = as_nobody({"0", "-l"});
    EXPECT_EQ(named.exit_status, 1);
    EXPECT_EQ(named.out, " Error opening disk: Permission denied\n");
    EXPECT_EQ(after_banner(named.err),
              "[ERR]  Could not open " + image + ": skarpel needs to run as root to open disks\n");
}

// A disk handed down as a descriptor opened for appending: every write would
// land at the file's end instead of where it is aimed.  Each writing action
// is refused when the disk is reopened for writing, before anything is
// written, and the file keeps its length and bytes.  The three runs share the
// descriptor, and with it the position each leaves behind: every run still
// reads the disk from its first byte.
TEST_F(UserMistakes, ADiskHandedDownForAppendingIsNeverWritten) {
    const int fd = ::open(image.c_str(), O_RDWR | O_APPEND);  // inherited by the tool
    ASSERT_GE(fd, 3);
    const std::string disk = "fd:" + std::to_string(fd) + "@2048";
    const std::string before = image_digest();
    const uint64_t length = testsupport::file_size(image);
    const std::string loader = dir.file("loader.bin");
    testsupport::write_whole_file(loader, std::vector<uint8_t>(50000, 0x42));
    for (const std::vector<std::string>& action : std::vector<std::vector<std::string>>{
             {disk, "--install"}, {disk, "-ab", loader}, {disk, "--restore", dir.path()}}) {
        SCOPED_TRACE(action[1]);
        ProgramResult r = skarpel(action);
        EXPECT_EQ(r.exit_status, 5) << r.out << r.err;
        EXPECT_EQ(testsupport::file_size(image), length);
        EXPECT_EQ(image_digest(), before);
    }
    ::close(fd);
}

// Root too can be refused: an image marked immutable opens for reading but
// never for writing.  Telling root to run as root would be wrong; the
// system's reason is given instead, and nothing is written.
TEST_F(UserMistakes, ARefusalAsRootGivesTheSystemsReason) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to mark a file immutable";
    if (testsupport::run_program({"chattr", "+i", image}).exit_status != 0)
        GTEST_SKIP() << "this file system cannot mark a file immutable";
    // Lifted on every way out, or the test's folder could not be removed.
    struct Immutable {
        std::string path;
        ~Immutable() { testsupport::run_program({"chattr", "-i", path}); }
    } immutable{image};
    const std::string before = image_digest();
    ProgramResult r = skarpel({"0", "--install"});
    EXPECT_EQ(r.exit_status, 5);
    EXPECT_TRUE(r.out.ends_with(" Error opening disk: Operation not permitted\n")) << r.out;
    EXPECT_TRUE(after_banner(r.err).ends_with("[ERR]  Could not open " + image + ": Operation not permitted\n"))
        << r.err;
    EXPECT_EQ(r.err.find("run as root"), std::string::npos) << r.err;
    EXPECT_EQ(image_digest(), before);
}

}  // namespace
