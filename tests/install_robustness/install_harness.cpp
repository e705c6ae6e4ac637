/*
 * Runs the installer against copies of a simulated iPod disk image and judges what each run left
 * behind. A baseline, loaded from a shared folder or made on the spot, supplies the pristine
 * image, the clean install's step marks and operation counts, and digests of the disk before and
 * after. Tests take a fresh copy of the pristine image, run the installer on it with a fault plan,
 * and compare region digests with the baseline's. The step marks tie the nth operation of a kind
 * to an install step, which decides the faults to try and the regions that may have changed.
 * Taking a fresh disk also empties the temporary and data folders shared by the runs, so whatever
 * a run left there must be looked at first.
 */
#include "tests/install_robustness/install_harness.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <stdlib.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <set>
#include <sstream>
#include <stdexcept>

#include <gtest/gtest.h>
#include <linux/magic.h>

#include "formats/firmware_directory.h"
#include "tests/support/disk_bytes.h"
#include "tests/support/simulated_ipod.h"
#include "tests/support/text_files.h"
#include "tests/window/finished_disk.h"

// POSIX leaves it to the program to declare this. StartInstall passes these variables on to the
// installer behind its own settings.
extern char** environ;

namespace installtest {

// Finds each firmware image's place on the disk by decoding the directory in the firmware area.
// The start of the images depends on the format version and on the number of entries, so the whole
// directory is decoded before the first position is worked out. A directory without entries gives
// an empty list.
std::vector<Image> images_of(const std::string& disk) {
    namespace firmware = formats::firmware;
    const std::vector<uint8_t> header = testsupport::read_file_bytes(disk, kFirmwareStart, kSector);
    const firmware::Header h = firmware::read_header(header.data());
    const firmware::Span window = firmware::directory_window(h.diroffset, kSector);
    const std::vector<uint8_t> bytes = testsupport::read_file_bytes(disk, kFirmwareStart + window.position, window.bytes);
    firmware::Entry entries[firmware::kMaxEntries];
    const int count = firmware::decode_directory(bytes.data(), bytes.size(), window.first_entry, entries);
    std::vector<Image> images;
    for (int i = 0; i < count; ++i)
        images.push_back({kFirmwareStart + firmware::image_base(h.format_version, count, kSector) + entries[i].devOffset,
                          entries[i].len, entries[i].entryOffset});
    return images;
}
namespace {

using testsupport::read_text;
using testsupport::write_text;

namespace fs = std::filesystem;

// A memory file system that everyone may use, as /dev/shm is.
bool usable_memory_folder(const std::string& folder) {
    // Making a folder inside another needs both write and search permission, hence W_OK and X_OK
    // together. A failed statfs counts as unusable.
    struct statfs info {};
    return ::statfs(folder.c_str(), &info) == 0 && info.f_type == TMPFS_MAGIC &&
           ::access(folder.c_str(), W_OK | X_OK) == 0;
}

// A relative or unset TMPDIR is passed over for /tmp, so the scratch path is absolute and still
// holds in a program started from another working folder.
std::string scratch_parent() {
    if (usable_memory_folder("/dev/shm")) return "/dev/shm";
    const char* tmp = ::getenv("TMPDIR");
    return tmp && tmp[0] == '/' ? tmp : "/tmp";
}

// FNV-1a over the bytes, the same hash the test support's digests use.
uint64_t fnv1a(uint64_t hash, const uint8_t* data, size_t length) {
    // The running hash comes in and goes out, so hashing two pieces one after the other gives the
    // same result as hashing them joined.
    for (size_t i = 0; i < length; ++i) hash = (hash ^ data[i]) * 0x100000001B3ull;
    return hash;
}

bool all_zero(const uint8_t* data, size_t length) {
    // Comparing against a fixed block of zeros lets memcmp do the work. The last piece may be
    // shorter than 4096 bytes, and a length of 0 counts as all zero.
    static const uint8_t zeros[4096] = {};
    for (size_t done = 0; done < length; done += sizeof zeros) {
        const size_t n = std::min(sizeof zeros, length - done);
        if (std::memcmp(data + done, zeros, n) != 0) return false;
    }
    return true;
}

// Takes the words still left in the stream, such as "read=12". Words without an equals sign and
// unknown keys are skipped, and a kind that is not named stays 0. A known key whose value does not
// begin with a number makes stoll throw.
OpCounts parse_counts(std::istringstream& words) {
    OpCounts counts{};
    std::string word;
    while (words >> word) {
        const size_t equals = word.find('=');
        if (equals == std::string::npos) continue;
        const std::string key = word.substr(0, equals);
        for (int i = 0; i < platform::kFaultOpCount; ++i)
            if (key == platform::fault_op_name(static_cast<platform::FaultOp>(i)))
                counts[i] = std::stoll(word.substr(equals + 1));
    }
    return counts;
}

std::vector<StepMark> parse_marks(const std::string& out) {
    std::vector<StepMark> marks;
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);) {
        // The prefix is seven characters long, which is what substr(7) cuts off below. The first
        // word after it is the step, and the same stream then goes to parse_counts for the rest of
        // the line.
        if (line.rfind("[STEP] ", 0) != 0) continue;
        std::istringstream words(line.substr(7));
        StepMark mark;
        words >> mark.step;
        mark.counts = parse_counts(words);
        marks.push_back(mark);
    }
    return marks;
}

}  // namespace

ScratchDir::ScratchDir() {
    // mkdtemp replaces the six X in the string itself, so the pattern holds the real path once the
    // call has succeeded.
    std::string pattern = scratch_parent() + "/quorbel-install-XXXXXX";
    if (!::mkdtemp(pattern.data())) throw std::runtime_error("cannot make a scratch folder: " + pattern);
    path_ = pattern;
}

ScratchDir::~ScratchDir() {
    // The error_code form keeps remove_all from reporting a file system error by an exception,
    // which must not leave a destructor.
    std::error_code ignored;
    fs::remove_all(path_, ignored);
}

void BuildSimulatedIpod(const std::string& path) { testsupport::build_simulated_video_ipod(path, kDiskBytes); }

void CopyDisk(const std::string& from, const std::string& to) {
    // Runs of zeros become holes in the copy, which saves space and lets ContentDigest skip them
    // with SEEK_DATA.
    testsupport::ProgramResult copy = testsupport::run_program({"cp", "--sparse=always", from, to});
    if (copy.exit_status != 0) throw std::runtime_error("cannot copy " + from + ": " + copy.err);
}

// Reads only the parts the file holds data for (SEEK_DATA); in them, blocks
// of zeros are skipped, so only where and what the nonzero blocks are counts.
// The blocks lie on a fixed grid from the start of the range, whatever the
// file's own extents.
std::string ContentDigest(const std::string& path, uint64_t offset, uint64_t length) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) throw std::runtime_error("cannot open " + path);
    constexpr uint64_t kBlock = 4096;
    constexpr uint64_t kChunk = 256 * kBlock;
    // One buffer for every call: the sweeps digest the disk's regions several
    // times a point, and a fresh megabyte each time has its pages mapped and
    // zeroed again.
    thread_local std::vector<uint8_t> chunk(kChunk);
    // The starting value of 64-bit FNV-1a. A range with nothing but zeros feeds nothing in, so its
    // digest is this value whatever its length.
    uint64_t hash = 0xCBF29CE484222325ull;
    const uint64_t end = offset + length;
    uint64_t at = offset;  // always on the grid
    while (at < end) {
        // Finds the next data at or after the position. It fails when there is none up to the end
        // of the file, which ends the loop just as data beyond the range does.
        const off_t data = ::lseek(fd, static_cast<off_t>(at), SEEK_DATA);
        if (data < 0 || static_cast<uint64_t>(data) >= end) break;  // only holes up to the end
        const off_t hole = ::lseek(fd, data, SEEK_HOLE);
        // Rounds down to the grid, counted from the start of the range and not of the file. With
        // offset 512 and data at 8192, 7680 / 4096 is 1, so reading starts at 512 + 4096 = 4608.
        const uint64_t from = offset + (static_cast<uint64_t>(data) - offset) / kBlock * kBlock;
        uint64_t stop = hole < 0 ? end : static_cast<uint64_t>(hole);
        // Rounds the end of the data up to the grid but not past the range. With offset 512 and a
        // hole at 12288, 11776 rounds up to three blocks, so reading stops at 12800 or at the end
        // of the range if that comes first.
        stop = std::min(end, offset + (stop - offset + kBlock - 1) / kBlock * kBlock);
        for (uint64_t pos = std::max(from, at); pos < stop;) {
            const size_t n = static_cast<size_t>(std::min<uint64_t>(kChunk, stop - pos));
            // A short read is an error too, since hashing the rest of the buffer would mix in
            // bytes of an earlier chunk. The descriptor is closed by hand because the throw skips
            // the close at the end.
            if (::pread(fd, chunk.data(), n, static_cast<off_t>(pos)) != static_cast<ssize_t>(n)) {
                ::close(fd);
                throw std::runtime_error("cannot read " + path);
            }
            for (size_t b = 0; b < n; b += kBlock) {
                const size_t m = static_cast<size_t>(std::min<uint64_t>(kBlock, n - b));
                if (all_zero(chunk.data() + b, m)) continue;
                // The block's place goes into the hash before its bytes, so the same data moved
                // elsewhere gives another digest although zeros are skipped. It is counted from
                // the start of the range.
                const uint64_t where = pos + b - offset;
                hash = fnv1a(hash, reinterpret_cast<const uint8_t*>(&where), sizeof where);
                hash = fnv1a(hash, chunk.data() + b, m);
            }
            pos += n;
        }
        // Moves on by at least one block, so the loop ends whatever the file system reports as
        // data and holes.
        at = std::max(stop, at + kBlock);
    }
    ::close(fd);
    // Sixteen hexadecimal digits and the terminating zero.
    char text[17];
    std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(hash));
    return text;
}

std::string DataPartitionDigest(const std::string& image) { return ContentDigest(image, kDataStart, kDataBytes); }

// The size is added because ContentDigest does not see zeros: an image that grew or shrank by
// zeros alone would otherwise look unchanged.
std::string WholeDiskDigest(const std::string& image) {
    return ContentDigest(image, 0, testsupport::file_size(image)) + "/" +
           std::to_string(testsupport::file_size(image));
}

// The "end" mark is no step and is passed over. A run without any step mark gives an empty string.
std::string InstallRun::last_step() const {
    for (auto mark = marks.rbegin(); mark != marks.rend(); ++mark)
        if (mark->step != "end") return mark->step;
    return {};
}

// Gives nothing when no line of depth 0 was read, as after a run whose setup names no count file.
std::optional<platform::FaultCounts> InstallRun::installer_counts() const {
    for (const platform::FaultCounts& line : counts)
        if (line.depth == 0) return line;
    return std::nullopt;
}

std::vector<platform::FaultCounts> InstallRun::child_counts() const {
    std::vector<platform::FaultCounts> children;
    for (const platform::FaultCounts& line : counts)
        if (line.depth == 1) children.push_back(line);
    return children;
}

InstallRun RunInstall(const InstallSetup& setup) {
    // The order matters: the plan is the fourth pair and is reached below as env[3].
    std::vector<std::pair<std::string, std::string>> env = {
        {"QUORBEL_DRIVES", setup.drives}, {"TMPDIR", setup.temp_dir}, {"QUORBEL_FAULT_DEPTH", ""},
        {"QUORBEL_FAULT_PLAN", setup.plan}, {"QUORBEL_FAULT_COUNT", setup.count_file}};
    // An empty plan is no plan; an empty count file name writes no counts.
    if (setup.plan.empty()) env[3].second.clear();
    for (const auto& setting : BackupHomeEnvironment(setup.data_home)) env.push_back(setting);
    // Removed before the run, so that counts an earlier run left under this name are not taken for
    // this one's.
    if (!setup.count_file.empty()) fs::remove(setup.count_file);
    InstallRun run;
    run.result = testsupport::run_program(InstallCommand(), "", env);
    run.marks = parse_marks(run.result.out);
    if (!setup.count_file.empty()) run.counts = platform::read_fault_count_file(setup.count_file);
    return run;
}

// A mark holds the counts reached before its step began, so the step sought is the last one whose
// count is below nth. With reads at 0, 5 and 5 for three marks, read 5 belongs to the first step
// and read 6 to the third, as the second made none. An nth beyond the run's total gives the last
// mark.
std::string StepOf(const InstallRun& run, platform::FaultOp op, int64_t nth) {
    const int kind = static_cast<int>(op);
    std::string step;
    for (const StepMark& mark : run.marks) {
        if (mark.counts[kind] >= nth) break;
        step = mark.step;
    }
    return step;
}

DiskRegions RegionsOf(const std::string& image) {
    // The firmware region runs from the second sector up to the Linux partition, so it also covers
    // any gap before the firmware area, and a stray write there shows.
    return {ContentDigest(image, 0, kSector), ContentDigest(image, kSector, kLinuxStart - kSector),
            ContentDigest(image, kLinuxStart, kLinuxBytes), DataPartitionDigest(image)};
}

void PrintTo(const DiskRegions& regions, std::ostream* os) {
    *os << "{sector zero " << regions.sector_zero << ", firmware " << regions.firmware << ", Linux "
        << regions.linux_part << ", data " << regions.data << "}";
}

namespace {

// The files of a shared baseline; the stamp is written last, so a folder
// without it is incomplete.
const char kPristineFile[] = "pristine.img";
const char kCleanOutputFile[] = "clean.out";
const char kCleanCountFile[] = "clean.counts";
const char kDigestsFile[] = "digests";
const char kStampFile[] = "stamp";

// Which programs made a baseline: the installer's and skarpel's size and
// time of change.  A baseline of other programs is not this build's.
std::string programs_stamp() {
    // A program that is missing does not throw here: the error values of the two calls go into the
    // stamp as numbers.
    std::string stamp;
    for (const char* program : {"quorbel-installer", "skarpel"}) {
        const std::string path = testsupport::bin_path(program);
        std::error_code error;
        const auto size = fs::file_size(path, error);
        const auto changed = fs::last_write_time(path, error).time_since_epoch().count();
        stamp += std::string(program) + " " + std::to_string(size) + " " + std::to_string(changed) + "\n";
    }
    return stamp;
}

// This order is the format of the digests file: MakeShared writes one digest a line in it and
// load_baseline reads them back in it. The stamp knows only the two programs, so after a change to
// this list the shared folder has to be made anew.
std::vector<std::string*> digest_fields(Baseline& base) {
    return {&base.finished,
            &base.pristine_regions.sector_zero, &base.pristine_regions.firmware,
            &base.pristine_regions.linux_part,  &base.pristine_regions.data,
            &base.finished_regions.sector_zero, &base.finished_regions.firmware,
            &base.finished_regions.linux_part,  &base.finished_regions.data};
}

bool shared_baseline_usable(const std::string& folder) {
    std::error_code error;
    return fs::exists(folder + "/" + kStampFile, error) && read_text(folder + "/" + kStampFile) == programs_stamp();
}

// Makes the baseline in the base's own scratch folder.
void make_baseline(Baseline& base) {
    // The pristine image must exist before fresh_disk, which copies from it. A failed clean
    // install throws, since no digest taken from it could serve as a standard. ExpectFinishedDisk
    // reports through gtest instead, and MakeShared looks for such a failure before it shares
    // anything.
    base.pristine = base.dir.file(kPristineFile);
    BuildSimulatedIpod(base.pristine);
    base.pristine_regions = RegionsOf(base.pristine);
    const std::string disk = base.fresh_disk("clean.img");
    base.clean = RunInstall(base.setup(disk));
    if (base.clean.result.exit_status != 0)
        throw std::runtime_error("the clean install failed: " + base.clean.result.out + base.clean.result.err);
    base.finished_regions = RegionsOf(disk);
    base.finished = WholeDiskDigest(disk);
    ExpectFinishedDisk(disk);
    fs::remove(disk);
}

void load_baseline(Baseline& base, const std::string& folder) {
    // The image stays in the shared folder and is copied from there for each fresh disk, so the
    // folder must remain in place while the baseline is used. The clean run's exit status and
    // standard error are not stored and keep their defaults.
    base.pristine = folder + "/" + kPristineFile;
    base.clean.result.out = read_text(folder + "/" + kCleanOutputFile);
    base.clean.marks = parse_marks(base.clean.result.out);
    base.clean.counts = platform::read_fault_count_file(folder + "/" + kCleanCountFile);
    std::istringstream digests(read_text(folder + "/" + kDigestsFile));
    for (std::string* field : digest_fields(base)) digests >> *field;
}

}  // namespace

Baseline::Baseline() {
    const std::string shared = SharedBaselineFolder();
    if (shared_baseline_usable(shared)) {
        load_baseline(*this, shared);
    } else {
        make_baseline(*this);
    }
}

void Baseline::MakeShared(const std::string& folder) {
    std::error_code ignored;
    fs::remove_all(folder, ignored);
    Baseline base;  // made anew: the folder holds none now
    // A baseline whose checks failed is not shared. The old folder is already gone, so no stale
    // one remains either.
    if (testing::Test::HasFailure()) return;
    fs::create_directories(folder);
    CopyDisk(base.pristine, folder + "/" + kPristineFile);
    write_text(folder + "/" + kCleanOutputFile, base.clean.result.out);
    fs::copy_file(base.count_file(), folder + "/" + kCleanCountFile);
    std::string digests;
    for (std::string* field : digest_fields(base)) digests += *field + "\n";
    write_text(folder + "/" + kDigestsFile, digests);
    write_text(folder + "/" + kStampFile, programs_stamp());
}

// Gives a test the state before any install: a new copy of the pristine image and empty temporary
// and data folders. Backups and leftovers of the run before are lost with this call, even if that
// run used a disk of another name.
std::string Baseline::fresh_disk(const std::string& name) const {
    const std::string disk = dir.file(name);
    std::error_code ignored;
    fs::remove(disk, ignored);
    CopyDisk(pristine, disk);
    fs::remove_all(temp_dir(), ignored);
    fs::create_directory(temp_dir());
    fs::remove_all(data_home(), ignored);
    fs::create_directory(data_home());
    // Sets mode 0700 exactly, whatever the umask made of the new folder.
    fs::permissions(data_home(), fs::perms::owner_all);
    return disk;
}

InstallSetup Baseline::setup(const std::string& disk, const std::string& plan) const {
    // The setups of one baseline share the folders and the count file, so their runs must follow
    // one another and not overlap.
    return {disk + "@2048", temp_dir(), plan, count_file(), data_home()};
}

// The two user id variables are blanked so that values set by sudo or pkexec around the tests do
// not reach the installer.
std::vector<std::pair<std::string, std::string>> BackupHomeEnvironment(const std::string& data_home) {
    // The install's log is a file on the user's own disk, not on the iPod,
    // and an install that cannot keep one goes on without it: its writes are
    // no fault points of the iPod's install.  The runs keep no log (its
    // folder cannot be made), so that the faults land where the install must
    // stop; the tests of the window and of the headless mode check the log.
    return {{"XDG_DATA_HOME", data_home}, {"SUDO_UID", ""}, {"PKEXEC_UID", ""}, {"XDG_STATE_HOME", "/dev/null"}};
}

std::string SharedBaselineFolder() { return testsupport::bin_path("install-baseline"); }

const Baseline& SharedBaseline() {
    // Made at the first call and kept until the program ends, so the tests of one program share a
    // single baseline and its scratch folder.
    static const Baseline baseline;
    return baseline;
}

// For the child programs this is the highest count of a single one, not the sum, because each
// child has a count line of its own: children with 3 and 7 reads give 7. Depth 0 needs a clean run
// that recorded the installer's count line.
int64_t CleanCount(const Baseline& base, int depth, platform::FaultOp op) {
    if (depth == 0) return (*base.clean.installer_counts())[op];
    int64_t most = 0;
    for (const platform::FaultCounts& child : base.clean.child_counts()) most = std::max(most, child[op]);
    return most;
}

// Starts from every operation and thins out the three long steps of the installer. If a step's
// reads are 101 to 200, the loop erases 109 to 197 except 150, leaving 101 to 108, 150 and 198 to
// 200: twelve points in place of a hundred.
std::vector<int64_t> TriedOperations(const Baseline& base, int depth, platform::FaultOp op) {
    const int64_t total = CleanCount(base, depth, op);
    std::set<int64_t> tried;
    for (int64_t nth = 1; nth <= total; ++nth) tried.insert(nth);
    if (depth != 0) return {tried.begin(), tried.end()};
    for (const char* long_step : {"BackUpSystemArea", "WriteRootImage", "CheckInstall"}) {
        int64_t first = 0, last = 0;  // the step's operations of the kind
        for (int64_t nth = 1; nth <= total; ++nth) {
            if (StepOf(base.clean, op, nth) != long_step) continue;
            if (!first) first = nth;
            last = nth;
        }
        // Operations are numbered from 1, so 0 means the step made none of this kind. A step of up
        // to 16 operations is tried whole.
        if (!first || last - first < 16) continue;
        for (int64_t nth = first + 8; nth <= last - 3; ++nth)
            if (nth != (first + last) / 2) tried.erase(nth);
    }
    return {tried.begin(), tried.end()};
}

// The position in the install's order, on which the before and after comparisons of the checks
// rest. A new step must be put in at its place and the loop's bound raised. An unknown name, "end"
// among them, gives -1 and so compares as earlier than any step.
int StepIndex(const std::string& step) {
    const char* steps[] = {"FindIpod",         "MakeTempFileNames",  "PrepareSectorZero", "FinishImageMove",
                           "BackUpSystemArea", "WriteImageToDevice", "RunPatcher",        "DeleteTempFiles",
                           "WriteRootImage",   "CheckInstall"};
    for (int i = 0; i < 10; ++i)
        if (step == steps[i]) return i;
    return -1;
}

void ExpectFailureStatus(const Baseline& base, const std::string& step, const InstallRun& run,
                         const std::string& disk) {
    // The first write to the iPod falls within WriteImageToDevice. Earlier steps must report that
    // nothing was written and later ones that something was, while this step may fail on either
    // side of its write, so both statuses pass there.
    const int status = run.result.exit_status;
    if (StepIndex(step) < StepIndex("WriteImageToDevice")) {
        EXPECT_EQ(status, kNothingWrittenStatus) << run.result.err;
    } else if (StepIndex(step) > StepIndex("WriteImageToDevice")) {
        EXPECT_EQ(status, kFailedAfterWritingStatus) << run.result.err;
    } else {
        EXPECT_TRUE(status == kNothingWrittenStatus || status == kFailedAfterWritingStatus) << run.result.err;
    }
    // "Nothing written" is a promise about the disk.
    if (status == kNothingWrittenStatus) {
        EXPECT_EQ(RegionsOf(disk), base.pristine_regions) << run.result.err;
    }
}

// Compares each region with its pristine or finished digest, according to where the failed step
// stands. The region the failing step itself writes is judged more loosely: sector zero may be old
// or new but not a mixture, and the firmware during RunPatcher and the Linux partition from
// WriteRootImage on are not compared.
void ExpectNothingWrittenAfter(const Baseline& base, const std::string& step, const std::string& disk) {
    const DiskRegions now = RegionsOf(disk);
    const DiskRegions& before = base.pristine_regions;
    const DiskRegions& finished = base.finished_regions;
    EXPECT_EQ(now.data, before.data) << "the data partition changed";
    const int at = StepIndex(step);
    ASSERT_GE(at, 0) << step;
    if (at < StepIndex("WriteImageToDevice")) {
        EXPECT_EQ(now.sector_zero, before.sector_zero);
    } else if (at == StepIndex("WriteImageToDevice")) {
        EXPECT_TRUE(now.sector_zero == before.sector_zero || now.sector_zero == finished.sector_zero);
    } else {
        EXPECT_EQ(now.sector_zero, finished.sector_zero);
    }
    if (at < StepIndex("RunPatcher")) {
        EXPECT_EQ(now.firmware, before.firmware);
    } else if (at > StepIndex("RunPatcher")) {
        EXPECT_EQ(now.firmware, finished.firmware);
    }
    if (at < StepIndex("WriteRootImage")) {
        EXPECT_EQ(now.linux_part, before.linux_part);
    }
}

namespace {

// A name as a repair sees it: backups are named by their time, which no
// repair reads.
std::string masked_name(std::string name) {
    // Digits become "#" but keep their number, so "backup-12" and "backup-34" look alike while
    // "backup-5" does not.
    for (char& c : name)
        if (c >= '0' && c <= '9') c = '#';
    return name;
}

// What a killed run leaves and a later run never looks into: its private
// temporary folder (a random name) and its unfinished backup, which the next
// run removes whole.
const char* opaque_kind(const std::string& name) {
    // The pointer returned is to a string literal, so it stays valid after the loop.
    for (const char* prefix : {"quorbel-installer-", ".unfinished-"})
        if (name.rfind(prefix, 0) == 0) return prefix;
    return nullptr;
}

// Describes a folder as one sorted string of masked paths, each file with its size but not its
// contents. A missing folder gives "absent" and an empty one an empty string, so the two remain
// distinct states.
std::string folder_shape(const std::string& folder) {
    std::vector<std::string> lines;
    std::error_code error;
    if (!fs::exists(folder, error)) return "absent";
    for (auto it = fs::recursive_directory_iterator(folder, error); it != fs::recursive_directory_iterator();
         it.increment(error)) {
        std::string path;
        for (const fs::path& part : fs::relative(it->path(), folder)) path += "/" + masked_name(part.string());
        // Tested on the real name. The last part of the path is then replaced by the prefix and a
        // star, as in "/quorbel/backups/.unfinished-*", and the folder is not entered, so its
        // contents make no new state.
        if (const char* kind = opaque_kind(it->path().filename().string())) {
            lines.push_back(path.substr(0, path.rfind('/') + 1) + kind + "*");
            it.disable_recursion_pending();
            continue;
        }
        const bool is_file = it->is_regular_file(error);
        lines.push_back(path + (is_file ? " " + std::to_string(it->file_size(error)) : "/"));
    }
    // Directory iteration has no fixed order, so without sorting equal folders could give
    // different strings.
    std::sort(lines.begin(), lines.end());
    std::string shape;
    for (const std::string& line : lines) shape += line + ";";
    return shape;
}

}  // namespace

std::string LeftState(const Baseline& base, const std::string& disk) {
    // The disk's digest must come first and contain no "|", because Repairs::record cuts the state
    // at the first one to count distinct disks. Call this before the repair run and before the
    // next fresh_disk, since both change what it describes.
    return WholeDiskDigest(disk) + "|" + folder_shape(base.temp_dir()) + "|" + folder_shape(base.data_home());
}

void Repairs::record(const std::string& state, bool passed) {
    ++run_;
    states_.insert(state);
    // Different leftovers in the folders can go with the same disk, so there may be fewer distinct
    // disks than states.
    disks_.insert(state.substr(0, state.find('|')));
    if (passed) passed_.insert(state);
}

void PrintCoverage(const std::string& sweep, const std::string& family, int64_t operations, int points,
                   const Repairs& repairs) {
    std::printf("[ COVERAGE ] %s %s operations=%lld points=%d repairs=%d states=%d disks=%d\n", sweep.c_str(),
                family.c_str(), static_cast<long long>(operations), points, repairs.run(),
                repairs.distinct_states(), repairs.distinct_disks());
    std::fflush(stdout);
}

// Calls try_point for each chosen operation and counts one point for each step name it returns: a
// read tried as failing and as short gives two. The first failure ends the sweep without the
// summary and coverage lines, so a family that printed them went through to its end.
int RunSweepFamily(const Baseline& base, const Sweep& sweep, const SweepFamily& family, const Repairs& repairs,
                   const std::function<std::vector<std::string>(int64_t nth)>& try_point) {
    int tried = 0;
    std::map<int, std::pair<std::string, int>> by_step;  // in the install's order
    for (int64_t nth : TriedOperations(base, family.depth, family.op)) {
        for (const std::string& step : try_point(nth)) {
            ++tried;
            // The first visit to a step creates its entry with a count of 0. The key is the step's
            // index, which puts the summary in install order and not in alphabetical order.
            auto& [step_name, count] = by_step[StepIndex(step)];
            step_name = step;
            ++count;
        }
        if (testing::Test::HasFailure()) return tried;
    }
    std::string steps;
    for (const auto& [index, entry] : by_step)
        steps += (steps.empty() ? "" : ", ") + entry.first + " " + std::to_string(entry.second);
    std::printf("[ %s ] %s: %d %s (%s)\n", sweep.tag, family.name, tried, sweep.points, steps.c_str());
    PrintCoverage(sweep.name, family.name, CleanCount(base, family.depth, family.op), tried, repairs);
    return tried;
}

std::string Said(const testsupport::ProgramResult& r) {
    return "exit " + std::to_string(r.exit_status) + "\n" + r.out + r.err;
}

testsupport::ProgramResult RunSkarpel(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {testsupport::bin_path("skarpel")};
    argv.insert(argv.end(), args.begin(), args.end());
    return testsupport::run_program(argv);
}

bool SameBytes(const std::string& a, const std::string& b) {
    // cmp ends with 0 for equal files only. A file it cannot read gives another status and so
    // counts as different.
    return testsupport::run_program({"cmp", "-s", a, b}).exit_status == 0;
}

// Restores into the image itself, so the caller's disk is changed. If the restore fails the
// comparison is skipped, but the assertion leaves just this helper and the calling test goes on.
void ExpectRestoredTo(const std::string& image, const std::string& folder, const std::string& expected) {
    const testsupport::ProgramResult restore = RunSkarpel({image + "@2048", "--restore", folder});
    ASSERT_EQ(restore.exit_status, 0) << Said(restore);
    EXPECT_TRUE(SameBytes(image, expected));
}

std::string BackupFolderOf(const testsupport::ProgramResult& install) {
    static const std::string saved = "Backup of the iPod's system area saved to ";
    const size_t at = install.out.find(saved);
    if (at == std::string::npos) return {};
    const size_t start = at + saved.size();
    // Without a newline after the path, find gives npos and the length becomes huge; substr then
    // stops at the end of the text.
    return install.out.substr(start, install.out.find('\n', start) - start);
}

// A failed install is reported but still returned, perhaps with an empty folder name. The backup
// lies in the baseline's data folder and is gone after the next fresh_disk.
Installed InstallOntoFreshDisk(const Baseline& base, const std::string& name) {
    Installed installed{base.fresh_disk(name), {}};
    InstallRun run = RunInstall(base.setup(installed.disk));
    EXPECT_EQ(run.result.exit_status, 0) << Said(run.result);
    installed.folder = BackupFolderOf(run.result);
    return installed;
}

std::vector<std::string> FolderEntries(const std::string& folder) {
    std::vector<std::string> names;
    // Hidden entries are listed too, so an unfinished backup whose name starts with a dot is seen.
    // A folder that does not exist makes the iterator throw.
    for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// Starts the installer without waiting and returns its process id, or -1 if it could not be
// started. The caller has to wait for it.
int StartInstall(const InstallSetup& setup, const std::string& output) {
    const std::pair<const char*, std::string> settings[] = {
        {"QUORBEL_DRIVES", setup.drives},      {"TMPDIR", setup.temp_dir},
        {"QUORBEL_FAULT_PLAN", setup.plan},    {"QUORBEL_FAULT_COUNT", setup.count_file},
        {"QUORBEL_FAULT_DEPTH", ""}};
    std::vector<std::string> entries;
    // The first of a name wins.
    for (const auto& [key, value] : setup.environment) entries.push_back(key + "=" + value);
    for (const auto& [key, value] : settings) entries.push_back(std::string(key) + "=" + value);
    for (const auto& [key, value] : BackupHomeEnvironment(setup.data_home)) entries.push_back(key + "=" + value);
    for (char** e = environ; *e; ++e) {
        const std::string entry = *e;
        const std::string key = entry.substr(0, entry.find('='));
        bool replaced = false;
        // Inherited values of the settings above are left out here. Other names that occur twice,
        // such as XDG_DATA_HOME, depend on the inherited entry coming last.
        for (const auto& setting : settings) replaced = replaced || key == setting.first;
        if (!replaced) entries.push_back(entry);
    }
    // The pointers are taken once the list is complete, because adding another entry could move
    // the strings. The strings must live until posix_spawn has returned.
    std::vector<char*> env;
    for (std::string& entry : entries) env.push_back(entry.data());
    env.push_back(nullptr);
    std::string program = InstallerProgram();
    std::string cli = "--cli", yes = "--yes";
    char* argv[] = {program.data(), cli.data(), yes.data(), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // Must follow the opening of descriptor 1. Both outputs then share one file position, so their
    // texts follow each other and do not overwrite one another.
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    pid_t pid = -1;
    if (::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, env.data()) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    return pid;
}

std::string InstallerProgram() { return testsupport::bin_path("quorbel-installer"); }

std::vector<std::string> InstallCommand() { return {InstallerProgram(), "--cli", "--yes"}; }

bool HasSanitizerReport(const std::string& err) {
    // The undefined behaviour sanitizer's messages say "runtime error:" and need not contain the
    // word "Sanitizer", hence the second search.
    return err.find("Sanitizer") != std::string::npos || err.find("runtime error:") != std::string::npos;
}

void ExpectFinishedDisk(const std::string& image) {
    // The partition's length is handed over in sectors, so the byte count is divided by the sector
    // size.
    const windowtest::DataPartition data{testsupport::simulated_data_start_sector, kDataBytes / kSector};
    windowtest::ExpectFinishedDisk(image, data, InstallerProgram());
}

void ExpectMusicIntact(const std::string& image) {
    const windowtest::DataPartition data{testsupport::simulated_data_start_sector, kDataBytes / kSector};
    windowtest::ExpectDataPartitionIntact(image, data);
}

// Runs the installer to its end and calls on_stop at each stop with the number of stops before it,
// 0 at the first. The process is continued after the callback returns, so a signal the callback
// sends is pending when the installer resumes.
DrivenInstall DriveInstall(const InstallSetup& setup, const std::string& output,
                           const std::function<void(int)>& on_stop, int* started) {
    DrivenInstall driven;
    const pid_t pid = StartInstall(setup, output);
    // Set before the first wait, so that the callback can already use the process id to send a
    // signal.
    if (started) *started = pid;
    if (pid <= 0) return driven;
    for (;;) {
        int status = 0;
        // Without WUNTRACED waitpid would report just the end of the process, and an installer
        // stopped by the fault plan would be waited for without end.
        if (::waitpid(pid, &status, WUNTRACED) != pid) break;
        if (WIFSTOPPED(status)) {
            on_stop(driven.stops++);
            ::kill(pid, SIGCONT);
            continue;
        }
        // A death by signal is given as the shell does it: 128 plus the signal's number, so
        // SIGKILL, 9, gives 137.
        driven.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        break;
    }
    // Read after the process has ended, so the text holds what it wrote to both outputs over the
    // whole run.
    driven.output = testsupport::read_text(output);
    return driven;
}

}  // namespace installtest
