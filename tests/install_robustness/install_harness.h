// What the tests of the whole install share: a scratch folder in memory where
// the machine has one, the simulated iPod, the install run as a program
// (the installer's headless mode, quorbel-installer --cli --yes, as shipped
// but built with the test hooks) with a fault plan, and the checks of a disk
// after it.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <ostream>
#include <string>
#include <vector>

#include "installer/headless/headless_install.h"
#include "platform/test_hooks/fault_plan.h"
#include "tests/support/run_program.h"

namespace installtest {

// The simulated iPod: the smallest size that holds a real FAT32 data
// partition behind sector 48,195 (a sparse file, a few MiB of it written).
inline constexpr uint64_t kSector = 2048;
inline constexpr uint64_t kDiskBytes = 232ull << 20;
inline constexpr uint64_t kFirmwareStart = 63 * kSector;

// An image of the firmware directory of a disk image: where it lies, in
// bytes from the disk's start, its length and its entry point.
struct Image {
    uint64_t at;
    uint32_t len;
    uint32_t entry_offset;
};
std::vector<Image> images_of(const std::string& disk);
inline constexpr uint64_t kLinuxStart = 65'802'240;   // sector 32,130
inline constexpr uint64_t kLinuxBytes = 32'901'120;   // 16,065 sectors
inline constexpr uint64_t kDataStart = 98'703'360;    // sector 48,195
inline constexpr uint64_t kDataBytes = kDiskBytes - kDataStart;

// A unique folder for one test's disks, removed with everything in it.  It
// lies in /dev/shm when that is a usable memory file system (the install
// writes 32 MiB synchronously, which a memory disk takes at once), else under
// $TMPDIR or /tmp.
class ScratchDir {
public:
    ScratchDir();
    ~ScratchDir();
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;
    const std::string& path() const { return path_; }
    std::string file(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

// Builds a simulated 5.5G iPod at `path` (kDiskBytes).
void BuildSimulatedIpod(const std::string& path);

// A sparse copy of a disk image (cp --sparse=always), replacing `to`.
void CopyDisk(const std::string& from, const std::string& to);

// A digest of the bytes of [offset, offset + length) of a file that reads
// only what the file system holds: blocks of zeros, written or not, count as
// zeros, so two files with the same bytes have the same digest whatever their
// holes.
std::string ContentDigest(const std::string& path, uint64_t offset, uint64_t length);

// The digests the tests compare.
std::string DataPartitionDigest(const std::string& image);  // the FAT32 data partition
std::string WholeDiskDigest(const std::string& image);

// The fault plan's counts of one process, by kind.
using OpCounts = std::array<int64_t, platform::kFaultOpCount>;

// Where the installer was when it printed a step mark.
struct StepMark {
    std::string step;  // FindIpod, MakeTempFileNames, PrepareSectorZero, FinishImageMove,
                       // BackUpSystemArea, WriteImageToDevice, RunPatcher, DeleteTempFiles,
                       // WriteRootImage, CheckInstall, or "end"
    OpCounts counts{};
};

// One run of the install.
struct InstallRun {
    testsupport::ProgramResult result;
    std::vector<StepMark> marks;
    // The count lines of the processes that ended normally, in the order they
    // ended: the installer (depth 0) and each skarpel it started (depth 1).
    std::vector<platform::FaultCounts> counts;

    // The last step the installer began.
    std::string last_step() const;
    // The count line of the installer, and of the depth-1 processes.
    std::optional<platform::FaultCounts> installer_counts() const;
    std::vector<platform::FaultCounts> child_counts() const;
};

// Options of one run.
struct InstallSetup {
    std::string drives;     // QUORBEL_DRIVES
    std::string temp_dir;   // TMPDIR
    std::string plan;       // QUORBEL_FAULT_PLAN, none when empty
    std::string count_file; // QUORBEL_FAULT_COUNT, none when empty
    std::string data_home;  // XDG_DATA_HOME: where the install keeps its backup
    // More of the environment, ahead of everything above (sudo's variables).
    std::vector<std::pair<std::string, std::string>> environment = {};
};

// The environment that keeps a run's backups in `data_home`: the folder, and
// no sudo or pkexec user whose home would be used instead; and no install
// log (see install_harness.cpp).
std::vector<std::pair<std::string, std::string>> BackupHomeEnvironment(const std::string& data_home);

// The installer's exit statuses that the tests expect.
inline constexpr int kNotFoundStatus = installer::kIpodNotFound;
inline constexpr int kNothingWrittenStatus = installer::kNothingWritten;
inline constexpr int kFailedAfterWritingStatus = installer::kFailedAfterWriting;

// Runs quorbel-installer --cli --yes with the setup and reads what it says.
InstallRun RunInstall(const InstallSetup& setup);

// Starts the install in the background (this process's child), its standard
// output and standard error going to `output`.  -1 when it cannot start.
int StartInstall(const InstallSetup& setup, const std::string& output);

// An install that the fault plan stops (":stop") and that is let go on after
// each stop: its exit status (or 128 + signal), how often it stopped, and
// what it said.
struct DrivenInstall {
    int status = -1;
    int stops = 0;
    std::string output;
};
// Runs the install of `setup`, writing its output to the file `output`, and
// calls on_stop with the stop's number (from 0) at each stop before it goes on.
// The installer's process number goes to `pid` as it starts, where given.
DrivenInstall DriveInstall(const InstallSetup& setup, const std::string& output,
                           const std::function<void(int)>& on_stop, int* pid = nullptr);

// The program that carries the root image the install writes.
std::string InstallerProgram();
// The install as the tests run it: the installer's headless mode, asking nothing.
std::vector<std::string> InstallCommand();

// A program's exit status and all it said, for a failed check's message.
std::string Said(const testsupport::ProgramResult& r);

// This build's skarpel with the arguments.
testsupport::ProgramResult RunSkarpel(const std::vector<std::string>& args);

// Whether two files hold the same bytes, by an independent tool (cmp).
bool SameBytes(const std::string& a, const std::string& b);

// `skarpel IMAGE@2048 --restore FOLDER` succeeds on the disk image, which then
// holds the same bytes as the file `expected`.
void ExpectRestoredTo(const std::string& image, const std::string& folder, const std::string& expected);

// The backup folder that an install's one line names, or empty.
std::string BackupFolderOf(const testsupport::ProgramResult& install);

// A sanitizer's report in a program's standard error.
bool HasSanitizerReport(const std::string& err);

// The step of a run in which the nth operation of a kind took place.
std::string StepOf(const InstallRun& run, platform::FaultOp op, int64_t nth);

// The digests of the regions of the disk that different steps write.
struct DiskRegions {
    std::string sector_zero;  // written by WriteImageToDevice
    std::string firmware;     // sectors 1 to 32,129: written by skarpel
    std::string linux_part;   // the Linux partition: written by WriteRootImage
    std::string data;         // the music: written by nobody
    bool operator==(const DiskRegions&) const = default;
};
DiskRegions RegionsOf(const std::string& image);
void PrintTo(const DiskRegions& regions, std::ostream* os);

// What every test of the whole install starts from: the simulated iPod, and
// a clean install on a copy of it, with its step marks and counts, checked by
// the independent tools.  It is made once per test run, by the test
// install_baseline, which every test of the whole install requires (a ctest
// fixture), into SharedBaselineFolder(); a test program finds it there when
// it was made by the installer and skarpel of this build, and otherwise
// makes its own.
struct Baseline {
    ScratchDir dir;
    std::string pristine;   // the simulated iPod as it left the factory (read only)
    InstallRun clean;       // the clean install's marks and counts
    DiskRegions pristine_regions, finished_regions;
    std::string finished;   // WholeDiskDigest of the finished disk

    Baseline();
    // Makes a baseline and keeps it in `folder` for the other test programs.
    static void MakeShared(const std::string& folder);
    // A fresh copy of the simulated iPod to install onto, and a folder for
    // the run's temporary files (TMPDIR), emptied.
    std::string fresh_disk(const std::string& name) const;
    std::string temp_dir() const { return dir.file("tmp"); }
    std::string count_file() const { return dir.file("counts"); }
    // XDG_DATA_HOME of the runs, emptied with the temporary files.
    std::string data_home() const { return dir.file("data"); }
    // The setup of a run on the disk.
    InstallSetup setup(const std::string& disk, const std::string& plan = "") const;
};
const Baseline& SharedBaseline();
std::string SharedBaselineFolder();

// The operations of a kind in the clean install's process of that depth
// (depth 1: the tool's "-ab" run; its "--help" check makes no disk operation).
int64_t CleanCount(const Baseline& base, int depth, platform::FaultOp op);

// Which operations of a kind the tests try: all of them, except that of the
// long copies only a sample is: the system area's backup in
// BackUpSystemArea, the root image's chunks in WriteRootImage (63 read from
// the program, 63 written) and the final check's read-back of them in
// CheckInstall each give their step's first eight operations of the kind
// (its checks and the first chunks), the middle one and the last three.
std::vector<int64_t> TriedOperations(const Baseline& base, int depth, platform::FaultOp op);

// The place of a step in the install's order (FindIpod is 0), -1 for none.
int StepIndex(const std::string& step);

// A run that ended in `step` (failed or killed there): the data partition is
// as it was, and every region that only later steps write is untouched; the
// regions earlier steps wrote are as a clean install leaves them.
void ExpectNothingWrittenAfter(const Baseline& base, const std::string& step, const std::string& disk);

// The status of a run that failed in `step`: "nothing written" before the
// step that writes sector zero, "failed after writing" after it, either in
// it; and a run that says it wrote nothing left the disk as it was.
void ExpectFailureStatus(const Baseline& base, const std::string& step, const InstallRun& run,
                         const std::string& disk);

// What a second install on a disk a fault left behind starts from: the
// disk's bytes and what the failed run left in the temporary and backup
// folders (names with their digits masked, and sizes; a killed run's private
// folder and unfinished backup only as being there).  A
// repair is a function of that state, so two points that leave the same
// state need one repair between them.
std::string LeftState(const Baseline& base, const std::string& disk);

// The repairs of one sweep: each distinct state a fault left is repaired
// once; the coverage line counts them.
class Repairs {
public:
    // Whether `state` still needs its repair (a new state, or one whose
    // repair failed).
    bool needed(const std::string& state) const { return !passed_.count(state); }
    void record(const std::string& state, bool passed);
    int run() const { return run_; }
    int distinct_states() const { return static_cast<int>(states_.size()); }
    int distinct_disks() const { return static_cast<int>(disks_.size()); }

private:
    std::set<std::string> passed_, states_, disks_;
    int run_ = 0;
};

// The sweep's line for the coverage table that scripts/test.sh prints:
//   [ COVERAGE ] <sweep> <family> operations=N points=P repairs=R states=S disks=D
// (operations of the kind in the clean install's process, points tried,
// repairs run, distinct states and distinct disks after a fault).
void PrintCoverage(const std::string& sweep, const std::string& family, int64_t operations, int points,
                   const Repairs& repairs);

// A family of a sweep: the operations of one kind in one process of the
// install (depth 0 the installer, 1 the skarpel it runs).
struct SweepFamily {
    const char* name;
    int depth;
    platform::FaultOp op;
};
inline void PrintTo(const SweepFamily& family, std::ostream* os) { *os << family.name; }

// The families that the fault and kill sweeps of the whole install try.
inline constexpr SweepFamily kSweepFamilies[] = {
    {"InstallerOpen", 0, platform::FaultOp::open},   {"InstallerLock", 0, platform::FaultOp::lock},
    {"InstallerSeek", 0, platform::FaultOp::seek},   {"InstallerRead", 0, platform::FaultOp::read},
    {"InstallerWrite", 0, platform::FaultOp::write}, {"SkarpelOpen", 1, platform::FaultOp::open},
    {"SkarpelLock", 1, platform::FaultOp::lock},     {"SkarpelSeek", 1, platform::FaultOp::seek},
    {"SkarpelRead", 1, platform::FaultOp::read},     {"SkarpelWrite", 1, platform::FaultOp::write},
};

// A sweep of the whole install, as its lines name it.
struct Sweep {
    const char* name;    // its coverage rows': "InstallFaults"
    const char* tag;     // its own lines': "FAULTS  "
    const char* points;  // what it tries: "fault points"
};

// Drives one family of a sweep (the operations of the family's kind and
// depth in the clean install that the sweep tries, TriedOperations):
// `try_point` runs and checks the points at the nth operation and gives back
// the install step of each point it tried.  The family ends at the first point that fails a check
// (one broken point tells enough); otherwise it prints its line
//   [ <tag> ] <family>: N <points> (<step> n, ...)
// with the steps in the install's order, and its coverage row.  Returns the
// number of points tried.
int RunSweepFamily(const Baseline& base, const Sweep& sweep, const SweepFamily& family, const Repairs& repairs,
                   const std::function<std::vector<std::string>(int64_t nth)>& try_point);

// An installed copy of the simulated iPod and the backup its install made.
struct Installed {
    std::string disk;
    std::string folder;
};
Installed InstallOntoFreshDisk(const Baseline& base, const std::string& name);

// The names left in a folder.
std::vector<std::string> FolderEntries(const std::string& folder);

// The complete install checked by independent tools: sfdisk sees the three
// partitions at 63, 32,130 and 48,195; skarpel -l shows the boot loader behind
// the main firmware; the Linux partition holds the root image and passes
// e2fsck -fn; the data partition passes fsck.vfat -n and holds the sample
// file byte for byte.
void ExpectFinishedDisk(const std::string& image);

// The data partition passes fsck.vfat -n and still holds the sample file.
void ExpectMusicIntact(const std::string& image);

}  // namespace installtest
