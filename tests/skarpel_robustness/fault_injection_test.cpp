// Every writing action of skarpel, run as a program on a disk that fails:
// each open, lock, seek, read and write of the action in turn fails (and each
// read and write comes up short), through the platform's fault plan.
//
// For every fault point: the program ends by itself with one of its own exit
// statuses and no sanitizer report; it says what went wrong and does not claim
// success; nothing outside partition 0 changes; it makes no disk operation
// after the failing one; and running the same action again on that disk ends
// in exactly the disk a run without faults makes (whose contents are checked
// once, on their own).  For an insertion that moves images this means the
// rerun finishes a move cut short at any point.  Each test prints how many
// fault points it tried.
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <map>
#include <numeric>
#include <set>
#include <string>
#include <vector>

#include "patcher/firmware_directory.h"
#include "platform/test_hooks/fault_plan.h"
#include "tests/skarpel_robustness/compact_video.h"
#include "tests/support/disk_bytes.h"
#include "tests/support/ipod_image.h"
#include "tests/support/run_program.h"
#include "tests/support/temp_dir.h"

namespace {

using namespace compactvideo;
using platform::FaultCounts;
using platform::FaultOp;
using testsupport::align_up;
using testsupport::byte_sum;
using testsupport::get_le32;
using testsupport::ProgramResult;

// A compact Video iPod: a 10 MiB firmware partition whose second image is a
// little over 1 MiB long, so that an image move takes some twenty chunks (a
// chunk is as long as the shift, 48 or 60 KiB here) and every one of their
// steps is a fault point, and a small data partition full of a pattern.
constexpr uint32_t kImage1Len = 0x100055;
// Image 1 right behind image 0 (every insertion moves it), or at the end of
// the longest image 0 an insertion here makes (nothing moves).
constexpr uint32_t kImage1Tight = 0xE1000, kImage1Roomy = 0xF0000;
constexpr uint32_t kFileLoaderLen = 50000;
constexpr uint32_t kNewFirmwareLen = 0xE0000 - 123;
constexpr uint64_t kPartitionFileLen = kFwBytes - 1000;
constexpr int kVideoModelNum = 5;
constexpr size_t kLoadAddr = 0x24;  // a directory entry's load address

testsupport::IpodImageSpec compact_video(uint32_t image1) { return compactvideo::spec(image1, kImage1Len); }

std::vector<uint8_t> data_partition_pattern() { return testsupport::image_pattern(kDataBytes, 0xDA7A); }

std::vector<uint8_t> ipod_file(const std::vector<uint8_t>& payload) {
    std::vector<uint8_t> bytes(8);
    testsupport::put_be32(bytes, 0, kVideoModelNum + byte_sum(payload));
    std::copy_n("ipvd", 4, bytes.begin() + 4);
    bytes.insert(bytes.end(), payload.begin(), payload.end());
    return bytes;
}

std::vector<uint8_t> builtin_loader() {
    ipod_device ipod;
    if (getmodel(&ipod, 0xB0) < 0 || !ipod.loader_image) return {};
    return {ipod.loader_image, ipod.loader_image + ipod.loader_len};
}

std::string drive(const std::string& image) { return image + "@2048"; }

ProgramResult skarpel(const std::string& image, const std::vector<std::string>& options, const std::string& plan = "",
                      const std::string& count_file = "") {
    std::vector<std::string> args = {testsupport::bin_path("skarpel"), "0"};
    args.insert(args.end(), options.begin(), options.end());
    std::vector<std::pair<std::string, std::string>> env = {
        {"QUORBEL_DRIVES", drive(image)}, {"QUORBEL_FAULT_DEPTH", ""}};
    if (!plan.empty()) env.emplace_back("QUORBEL_FAULT_PLAN", plan);
    if (!count_file.empty()) env.emplace_back("QUORBEL_FAULT_COUNT", count_file);
    return testsupport::run_program(args, "", env);
}

// The disks and input files every action starts from, made once.
struct Inputs {
    testsupport::TempDir dir;
    std::string tight, roomy, installed;  // images: move needed, no move, built-in loader inserted (roomy)
    std::vector<uint8_t> file_loader, new_firmware, partition_file;

    Inputs() {
        tight = dir.file("tight.img");
        roomy = dir.file("roomy.img");
        installed = dir.file("installed.img");
        for (auto [path, image1] : {std::pair{tight, kImage1Tight}, std::pair{roomy, kImage1Roomy}}) {
            testsupport::build_ipod_image(path, compact_video(image1));
            testsupport::write_file_bytes(path, kDataStart, data_partition_pattern());
        }
        std::filesystem::copy_file(roomy, installed);
        ProgramResult r = skarpel(installed, {"--install"});
        if (r.exit_status != 0 || r.err.find("[INFO] Bootloader installed successfully.") == std::string::npos)
            throw std::runtime_error("cannot prepare the installed disk: " + r.out + r.err);

        file_loader = testsupport::image_pattern(kFileLoaderLen, 0x10AD);
        new_firmware = testsupport::image_pattern(kNewFirmwareLen, 0xF1F1);
        // A backup of the installed disk's partition 0, as "-r" makes it, a
        // little shorter than the partition so that its end is padded.
        partition_file = testsupport::read_file_bytes(installed, kFwStart, kPartitionFileLen);
        testsupport::write_whole_file(dir.file("loader.bin"), file_loader);
        testsupport::write_whole_file(dir.file("loader.ipod"), ipod_file(file_loader));
        testsupport::write_whole_file(dir.file("firmware.bin"), new_firmware);
        testsupport::write_whole_file(dir.file("firmware.ipod"), ipod_file(new_firmware));
        testsupport::write_whole_file(dir.file("partition.bin"), partition_file);
    }
};

Inputs& inputs() {
    static Inputs shared;  // made by the first test that needs it; its folder goes when the program ends
    return shared;
}

enum class Start { tight, roomy, installed };
enum class Result { loader_inserted, loader_removed, firmware_written, partition_written };

struct Action {
    const char* name;
    Start start;
    std::vector<std::string> options;  // after the drive number
    const char* input;                 // the file the last option names, or nullptr
    Result result;
    bool builtin = false;  // the inserted loader is the model's own
};

const Action kActions[] = {
    {"InstallWithMove", Start::tight, {"--install"}, nullptr, Result::loader_inserted, true},
    {"InstallInPlace", Start::roomy, {"--install"}, nullptr, Result::loader_inserted, true},
    {"AddBinWithMove", Start::tight, {"-ab"}, "loader.bin", Result::loader_inserted},
    {"AddBinInPlace", Start::roomy, {"-ab"}, "loader.bin", Result::loader_inserted},
    {"AddIpodWithMove", Start::tight, {"-a"}, "loader.ipod", Result::loader_inserted},
    {"AddIpodInPlace", Start::roomy, {"-a"}, "loader.ipod", Result::loader_inserted},
    {"DeleteBootloader", Start::installed, {"-d"}, nullptr, Result::loader_removed},
    {"WriteFirmwareIpod", Start::roomy, {"-wf"}, "firmware.ipod", Result::firmware_written},
    {"WriteFirmwareBin", Start::roomy, {"-wfb"}, "firmware.bin", Result::firmware_written},
    {"WritePartition", Start::roomy, {"-w"}, "partition.bin", Result::partition_written},
};

// One fault point: the nth operation of a kind fails or comes up short.
struct FaultPoint {
    FaultOp op;
    int64_t nth;
    bool make_short;

    std::string plan() const {
        return std::string(platform::fault_op_name(op)) + ":" + std::to_string(nth) + (make_short ? ":short" : "");
    }
    bool operator<(const FaultPoint& o) const {
        return std::tie(op, nth, make_short) < std::tie(o.op, o.nth, o.make_short);
    }
};

int64_t total_operations(const FaultCounts& counts) {
    return std::accumulate(counts.operations.begin(), counts.operations.end(), int64_t{0});
}

bool has_sanitizer_report(const std::string& err) {
    return err.find("Sanitizer") != std::string::npos || err.find("runtime error:") != std::string::npos;
}

void PrintTo(const Action& action, std::ostream* os) { *os << action.name; }

class FaultInjection : public testing::TestWithParam<Action> {
protected:
    static void TearDownTestSuite() {
        std::printf("[ FAULTS   ] %lld fault points tried in this program\n", static_cast<long long>(points_tried_));
    }

    void SetUp() override {
        const Inputs& in = inputs();
        const Action& action = GetParam();
        pristine_ = action.start == Start::tight ? in.tight : action.start == Start::roomy ? in.roomy : in.installed;
        disk_ = dir_.file("disk.img");
        counts_ = dir_.file("counts");
        options_ = action.options;
        if (action.input) options_.push_back(in.dir.file(action.input));
        outside_ = outside_partition0(pristine_);
    }

    // Runs the action on the disk as it stands; the count file is read back.
    ProgramResult run(const std::string& plan, FaultCounts* counts) {
        std::filesystem::remove(counts_);
        ProgramResult r = skarpel(disk_, options_, plan, counts_);
        auto lines = platform::read_fault_count_file(counts_);
        if (lines.size() == 1) *counts = lines[0];
        else ADD_FAILURE() << "no count line from skarpel (plan " << plan << ")";
        return r;
    }
    void fresh_disk() {
        std::filesystem::copy_file(pristine_, disk_, std::filesystem::copy_options::overwrite_existing);
    }

    std::string success_line() const {
        const Action& action = GetParam();
        std::string file = action.input ? options_.back() : "";
        switch (action.result) {
            case Result::loader_inserted:
                return action.builtin ? "[INFO] Bootloader installed successfully.\n"
                                      : "[INFO] Bootloader " + file + " written to device.\n";
            case Result::loader_removed: return "[INFO] Bootloader removed.\n";
            case Result::firmware_written: return "[INFO] Firmware " + file + " written to device.\n";
            case Result::partition_written: return "[INFO] " + file + " restored to partition\n";
        }
        return {};
    }

    static std::string outside_partition0(const std::string& image) {
        return testsupport::digest_of_range(image, 0, kFwStart) + "/" +
               testsupport::digest_of_range(image, kDataStart, testsupport::file_size(image) - kDataStart);
    }
    std::string whole_disk() const { return testsupport::digest_of_range(disk_, 0, testsupport::file_size(disk_)); }
    uint32_t entry(const std::string& image, int i, size_t field) const {
        return get_le32(testsupport::read_file_bytes(image, kDirectory + 40 * i + field, 4), 0);
    }

    void check_clean_result();
    void check_faulted_run(const FaultPoint& point, const ProgramResult& r, const FaultCounts& counts);
    void check_stops_at_each_fault(std::vector<std::pair<FaultPoint, FaultCounts>> runs, const FaultCounts& clean);

    testsupport::TempDir dir_;
    std::string pristine_, disk_, counts_, outside_;
    std::vector<std::string> options_;
    static inline int64_t points_tried_ = 0;
};

// The disk a run without faults leaves, checked on its own terms: the listing,
// directory entry 0, and every image's bytes where the directory says they are.
void FaultInjection::check_clean_result() {
    const Action& action = GetParam();
    if (action.result == Result::partition_written) {
        std::vector<uint8_t> expected = inputs().partition_file;
        expected.resize(align_up(expected.size(), kSector), 0);
        EXPECT_EQ(testsupport::read_file_bytes(disk_, kFwStart, expected.size()), expected);
    }
    ProgramResult listing = skarpel(disk_, {"-l"});
    ASSERT_EQ(listing.exit_status, 0) << listing.out << listing.err;

    std::vector<uint8_t> loader = action.builtin ? builtin_loader() : inputs().file_loader;
    uint32_t len0 = entry(disk_, 0, kLen), entry_offset0 = entry(disk_, 0, kEntryOffset);
    std::vector<uint8_t> image0 = testsupport::read_file_bytes(disk_, kFwOffset + kImage0Offset, len0);
    switch (action.result) {
        case Result::loader_inserted: {
            uint32_t firmware = static_cast<uint32_t>(align_up(kImage0Len, kSector));
            EXPECT_EQ(entry_offset0, firmware);
            EXPECT_EQ(len0, firmware + loader.size());
            EXPECT_EQ(entry(disk_, 0, kLoadAddr), 0xFFFFFFFFu);
            EXPECT_EQ(std::vector<uint8_t>(image0.begin(), image0.begin() + kImage0Len),
                      testsupport::image_pattern(kImage0Len, 0));
            EXPECT_EQ(std::vector<uint8_t>(image0.begin() + firmware, image0.end()), loader);
            EXPECT_NE(listing.out.find("    Third-party bootloader - " + std::to_string(loader.size()) + " bytes\n"),
                      std::string::npos)
                << listing.out;
            break;
        }
        case Result::loader_removed:
            EXPECT_EQ(entry_offset0, 0u);
            EXPECT_EQ(len0, align_up(kImage0Len, kSector));
            EXPECT_EQ(listing.out.find("Third-party bootloader"), std::string::npos) << listing.out;
            break;
        case Result::firmware_written:
            EXPECT_EQ(entry_offset0, 0u);
            EXPECT_EQ(image0, inputs().new_firmware);
            break;
        case Result::partition_written: break;  // the installed disk's partition: a loader is in it
    }
    EXPECT_EQ(entry(disk_, 0, kChksum), byte_sum(image0));

    // Images 2..4 are whole at the places the directory gives, moved exactly
    // as far as the longer image 0 needed.
    uint32_t needed_end = kImage0Offset + static_cast<uint32_t>(align_up(len0, kSector));
    uint32_t first = entry(pristine_, 1, kDevOffset);
    uint32_t shift = action.result == Result::loader_inserted && needed_end > first ? needed_end - first : 0;
    for (int i = 1; i < 4; i++) {
        uint32_t at = entry(disk_, i, kDevOffset), len = entry(disk_, i, kLen);
        EXPECT_EQ(at, entry(pristine_, i, kDevOffset) + shift) << "image " << i + 1;
        EXPECT_EQ(testsupport::read_file_bytes(disk_, kFwOffset + at, len), testsupport::image_pattern(len, i))
            << "image " << i + 1;
    }
    EXPECT_EQ(outside_partition0(disk_), outside_);
}

// What every faulted run must show on its own.
void FaultInjection::check_faulted_run(const FaultPoint& point, const ProgramResult& r, const FaultCounts& counts) {
    // Never 0: a failed action has a status of its own.
    static const std::set<int> kToolStatuses = {1, 2, 3, 4, 5, 6, 255};
    EXPECT_TRUE(kToolStatuses.count(r.exit_status)) << "exit status " << r.exit_status << "\n" << r.err;
    EXPECT_FALSE(has_sanitizer_report(r.err)) << r.err;
    EXPECT_EQ(counts.injected, 1);
    EXPECT_EQ(r.err.find(success_line()), std::string::npos) << "claims success:\n" << r.err;
    // Said clearly: a failed call through the disk layer's line with the
    // system's text, a short one through an "[ERR]  " line.  A read of the
    // partition table that delivers no byte at all is reported by the disk
    // layer's line alone, with the reason the platform layer gives a
    // transfer that stopped short without one from the system (EIO).  A
    // failed step on the input file is named by the input file's own line.
    if (point.make_short) {
        EXPECT_TRUE(r.err.find("[ERR]  ") != std::string::npos ||
                    r.out == " Error reading from disk: Input/output error\n")
            << r.out << r.err;
    } else {
        EXPECT_TRUE(r.out.find(": Input/output error\n") != std::string::npos ||
                    r.out.find(" Seek error Input/output error\n") != std::string::npos ||
                    r.out.find(": Device or resource busy\n") != std::string::npos ||
                    r.err.find(": Input/output error\n") != std::string::npos ||
                    r.err.find("[ERR]  Couldn't open input file ") != std::string::npos ||
                    r.err.find("[ERR]  Couldn't read input file\n") != std::string::npos ||
                    r.err.find("[ERR]  Failed to read header from ") != std::string::npos)
            << r.out << r.err;
    }
    EXPECT_EQ(outside_partition0(disk_), outside_) << "a byte outside partition 0 changed";
}

// Each faulted run stopped at its fault: no disk operation of any kind after
// it.  The runs that failed operation k of the clean run (in the clean run's
// order) must have made exactly k operations, the last of the failing kind.
// That holds only if no run went on past its fault: a run that did would make
// more operations than its place in the order and collide with a later one.
void FaultInjection::check_stops_at_each_fault(std::vector<std::pair<FaultPoint, FaultCounts>> runs,
                                               const FaultCounts& clean) {
    std::sort(runs.begin(), runs.end(), [](const auto& a, const auto& b) {
        return total_operations(a.second) < total_operations(b.second);
    });
    ASSERT_EQ(static_cast<int64_t>(runs.size()), total_operations(clean));
    FaultCounts previous;
    for (size_t k = 0; k < runs.size(); k++) {
        const auto& [point, counts] = runs[k];
        SCOPED_TRACE(point.plan());
        EXPECT_EQ(total_operations(counts), static_cast<int64_t>(k + 1)) << "operations after the fault";
        EXPECT_EQ(counts[point.op], point.nth) << "more operations of the failing kind after it";
        FaultCounts step = counts;
        step.operations[static_cast<int>(point.op)]--;
        EXPECT_EQ(step.operations, previous.operations) << "not the next operation of the clean run";
        previous = counts;
    }
}

TEST_P(FaultInjection, EveryFailingDiskStep) {
    const Action& action = GetParam();
    // The clean run: what a correct result is, and how many operations it makes.
    fresh_disk();
    FaultCounts clean;
    ProgramResult first = run("", &clean);
    ASSERT_EQ(first.exit_status, 0) << first.out << first.err;
    ASSERT_NE(first.err.find(success_line()), std::string::npos) << first.err;
    ASSERT_FALSE(has_sanitizer_report(first.err)) << first.err;
    check_clean_result();
    const std::string correct = whole_disk();

    std::vector<FaultPoint> points;
    for (int op = 0; op < platform::kFaultOpCount; op++) {
        auto kind = static_cast<FaultOp>(op);
        bool transfer = kind == FaultOp::read || kind == FaultOp::write;
        for (int64_t n = 1; n <= clean[kind]; n++) {
            points.push_back({kind, n, false});
            if (transfer) points.push_back({kind, n, true});
        }
    }

    std::vector<std::pair<FaultPoint, FaultCounts>> failed_runs;
    std::map<FaultPoint, FaultCounts> short_runs;
    std::vector<std::string> unrepaired;
    for (const FaultPoint& point : points) {
        SCOPED_TRACE(point.plan());
        fresh_disk();
        FaultCounts counts;
        ProgramResult r = run(point.plan(), &counts);
        check_faulted_run(point, r, counts);
        if (point.make_short)
            short_runs[point] = counts;
        else
            failed_runs.emplace_back(point, counts);

        FaultCounts again_counts;
        ProgramResult again = run("", &again_counts);
        EXPECT_EQ(again.exit_status, 0) << again.out << again.err;
        EXPECT_FALSE(has_sanitizer_report(again.err)) << again.err;
        bool repaired = again.err.find(success_line()) != std::string::npos && whole_disk() == correct;
        if (!repaired) unrepaired.push_back(point.plan());
        EXPECT_EQ(outside_partition0(disk_), outside_) << "after the second run";
    }
    check_stops_at_each_fault(failed_runs, clean);
    // A short transfer stops the run just as a failed one does.
    for (const auto& [point, counts] : failed_runs) {
        auto shortened = short_runs.find({point.op, point.nth, true});
        if (shortened != short_runs.end()) {
            EXPECT_EQ(shortened->second.operations, counts.operations) << shortened->first.plan();
        }
    }
    // Every point is repaired by running the action again.
    EXPECT_EQ(unrepaired, std::vector<std::string>{});

    points_tried_ += static_cast<int64_t>(points.size());
    std::string summary = std::to_string(points.size()) + " fault points (";
    for (int op = 0; op < platform::kFaultOpCount; op++) {
        auto kind = static_cast<FaultOp>(op);
        summary += std::string(op ? ", " : "") + platform::fault_op_name(kind) + " " + std::to_string(clean[kind]);
    }
    summary += "; reads and writes also short), " + std::to_string(unrepaired.size()) + " not repaired by a rerun";
    RecordProperty("fault_points", static_cast<int>(points.size()));
    RecordProperty("not_repaired_by_rerun", static_cast<int>(unrepaired.size()));
    std::printf("[ FAULTS   ] %s: %s\n", action.name, summary.c_str());
}

// The power cut before each write of the action.  Every write of skarpel is
// synchronous, so each is a flush boundary and the cut loses nothing written
// before it; the tool stops dead there, and running the action again ends in
// the disk a run without faults makes.
TEST_P(FaultInjection, PowerCutAtEveryFlushBoundary) {
    fresh_disk();
    FaultCounts clean;
    ASSERT_EQ(run("", &clean).exit_status, 0);
    ASSERT_EQ(clean[FaultOp::flush], 0) << "skarpel writes synchronously";
    const std::string correct = whole_disk();
    std::vector<std::string> unrepaired;
    for (int64_t n = 1; n <= clean[FaultOp::write]; n++) {
        const std::string plan = "write:" + std::to_string(n) + ":cut";
        SCOPED_TRACE(plan);
        fresh_disk();
        ProgramResult cut = skarpel(disk_, options_, plan);
        EXPECT_EQ(cut.exit_status, 128 + 9) << cut.err;
        EXPECT_EQ(outside_partition0(disk_), outside_);
        ProgramResult again = skarpel(disk_, options_);
        EXPECT_EQ(again.exit_status, 0) << again.err;
        if (again.err.find(success_line()) == std::string::npos || whole_disk() != correct) unrepaired.push_back(plan);
    }
    EXPECT_EQ(unrepaired, std::vector<std::string>{});
    std::printf("[ CUTS     ] %s: %lld power cuts\n", GetParam().name, static_cast<long long>(clean[FaultOp::write]));
}

// A move cut short, then another writing action: whatever the second action
// is, it first finishes the move the first one left (or refuses), and in the
// end every image behind the main firmware holds its own bytes where the
// directory places it.  The cut falls before, or in the middle of, each write
// of an insertion whose move goes through the copy in free space (one long
// chunk) and of one whose move goes in chunks as long as the shift; the
// second action is another boot loader, the built-in one, a removal, or a
// new main firmware.
TEST(InterruptedMove, ADifferentWritingActionFinishesItFirst) {
    const Inputs& in = inputs();
    testsupport::TempDir dir;
    const std::string disk = dir.file("disk.img"), counts_file = dir.file("counts");
    const std::string mid = dir.file("mid.bin"), bigger = dir.file("bigger.bin");
    testsupport::write_whole_file(mid, testsupport::image_pattern(0x24800, 0x3D));      // a shift of 0x24000
    testsupport::write_whole_file(bigger, testsupport::image_pattern(200000, 0xB16));  // another shift
    const std::vector<std::vector<std::string>> second_actions = {
        {"-ab", bigger}, {"--install"}, {"-d"}, {"-wfb", in.dir.file("firmware.bin")}};
    std::vector<std::vector<uint8_t>> originals;
    for (int i = 1; i < 4; i++) {
        const uint32_t at = get_le32(testsupport::read_file_bytes(in.tight, kDirectory + 40 * i + kDevOffset, 4), 0);
        const uint32_t len = get_le32(testsupport::read_file_bytes(in.tight, kDirectory + 40 * i + kLen, 4), 0);
        originals.push_back(testsupport::read_file_bytes(in.tight, kFwOffset + at, len));
    }
    const std::string outside = testsupport::digest_of_range(in.tight, 0, kFwStart) + "/" +
                                testsupport::digest_of_range(in.tight, kDataStart, kDataBytes);
    int scenarios = 0;
    for (const std::string& loader : {in.dir.file("loader.bin"), mid}) {
        std::filesystem::copy_file(in.tight, disk, std::filesystem::copy_options::overwrite_existing);
        std::filesystem::remove(counts_file);
        ASSERT_EQ(skarpel(disk, {"-ab", loader}, "", counts_file).exit_status, 0);
        const auto clean = platform::read_fault_count_file(counts_file);
        ASSERT_EQ(clean.size(), 1u);
        const int64_t writes = clean[0][FaultOp::write];
        for (int64_t n = 1; n <= writes; n++) {
            for (const char* how : {"cut", "short"}) {
                const std::string plan = "write:" + std::to_string(n) + ":" + how;
                const std::vector<std::string>& second = second_actions[(n + (how[0] == 's')) % second_actions.size()];
                SCOPED_TRACE(loader + " " + plan + " then " + second[0]);
                std::filesystem::copy_file(in.tight, disk, std::filesystem::copy_options::overwrite_existing);
                ProgramResult first = skarpel(disk, {"-ab", loader}, plan);
                EXPECT_NE(first.exit_status, 0);
                ProgramResult then = skarpel(disk, second);
                EXPECT_TRUE(then.exit_status == 0 || then.exit_status == 6) << then.err;
                EXPECT_FALSE(has_sanitizer_report(then.err)) << then.err;
                for (int i = 1; i < 4; i++) {
                    const uint32_t at = get_le32(testsupport::read_file_bytes(disk, kDirectory + 40 * i + kDevOffset, 4), 0);
                    const uint32_t len = get_le32(testsupport::read_file_bytes(disk, kDirectory + 40 * i + kLen, 4), 0);
                    const uint32_t sum = get_le32(testsupport::read_file_bytes(disk, kDirectory + 40 * i + kChksum, 4), 0);
                    const std::vector<uint8_t> now = testsupport::read_file_bytes(disk, kFwOffset + at, len);
                    EXPECT_TRUE(now == originals[i - 1]) << "image " << i + 1 << " lost its bytes\n" << then.err;
                    EXPECT_EQ(byte_sum(now), sum) << "image " << i + 1;
                }
                EXPECT_EQ(testsupport::digest_of_range(disk, 0, kFwStart) + "/" +
                              testsupport::digest_of_range(disk, kDataStart, kDataBytes),
                          outside);
                scenarios++;
            }
        }
    }
    std::printf("[ CUTS     ] %d interrupted moves, each followed by another action\n", scenarios);
}

// --finish-move after an insertion cut at, and in the middle of, every
// write of its move: it finishes the move (each image behind the main
// firmware whole where the directory places it) and does nothing else (the
// main firmware and everything outside partition 0 as the cut left them), says
// which case it met, and a second run finds nothing to do and writes nothing.
// The disk is named by its path, its drive number and an inherited
// descriptor in turn.
TEST(InterruptedMove, FinishMoveFinishesItAndDoesNothingElse) {
    const Inputs& in = inputs();
    testsupport::TempDir dir;
    const std::string disk = dir.file("disk.img"), counts_file = dir.file("counts");
    const std::string mid = dir.file("mid.bin");
    testsupport::write_whole_file(mid, testsupport::image_pattern(0x24800, 0x3D));  // a shift of 0x24000
    std::vector<std::vector<uint8_t>> originals;
    for (int i = 1; i < 4; i++) {
        const uint32_t at = get_le32(testsupport::read_file_bytes(in.tight, kDirectory + 40 * i + kDevOffset, 4), 0);
        const uint32_t len = get_le32(testsupport::read_file_bytes(in.tight, kDirectory + 40 * i + kLen, 4), 0);
        originals.push_back(testsupport::read_file_bytes(in.tight, kFwOffset + at, len));
    }
    auto finish = [&](int how) {
        std::vector<std::string> args = {testsupport::bin_path("skarpel"), "", "--finish-move"};
        std::vector<std::pair<std::string, std::string>> env = {{"QUORBEL_FAULT_DEPTH", ""}};
        int fd = -1;
        if (how == 0) args[1] = drive(disk);
        if (how == 1) args[1] = "0", env.emplace_back("QUORBEL_DRIVES", drive(disk));
        if (how == 2) {
            fd = ::open(disk.c_str(), O_RDWR);  // inherited by the tool
            args[1] = "fd:" + std::to_string(fd) + "@2048";
        }
        ProgramResult r = testsupport::run_program(args, "", env);
        if (fd >= 0) ::close(fd);
        return r;
    };
    int scenarios = 0;
    for (const std::string& loader : {in.dir.file("loader.bin"), mid}) {
        std::filesystem::copy_file(in.tight, disk, std::filesystem::copy_options::overwrite_existing);
        std::filesystem::remove(counts_file);
        ASSERT_EQ(skarpel(disk, {"-ab", loader}, "", counts_file).exit_status, 0);
        const int64_t writes = platform::read_fault_count_file(counts_file).at(0)[FaultOp::write];
        // Each write is cut or cut short, in turn.
        for (int64_t n = 1; n <= writes; n++) {
            {
                const char* cut = n % 2 != 0 ? "cut" : "short";
                const std::string plan = "write:" + std::to_string(n) + ":" + cut;
                const int how = static_cast<int>(n % 3);
                SCOPED_TRACE(loader + " " + plan + " then --finish-move, way " + std::to_string(how));
                std::filesystem::copy_file(in.tight, disk, std::filesystem::copy_options::overwrite_existing);
                EXPECT_NE(skarpel(disk, {"-ab", loader}, plan).exit_status, 0);
                const bool unfinished = skarpel(disk, {"-l"}).err.find("was interrupted") != std::string::npos;
                const std::string image0_entry = testsupport::digest_of_range(disk, kDirectory, 40);
                const std::string outside = testsupport::digest_of_range(disk, 0, kFwStart) + "/" +
                                            testsupport::digest_of_range(disk, kDataStart, kDataBytes);
                const uint32_t at0 = get_le32(testsupport::read_file_bytes(disk, kDirectory + kDevOffset, 4), 0);
                const std::string image0 = testsupport::digest_of_range(disk, kFwOffset + at0, kImage0Len);
                ProgramResult then = finish(how);
                EXPECT_EQ(then.exit_status, 0) << then.err;
                EXPECT_FALSE(has_sanitizer_report(then.err)) << then.err;
                // A move whose directory gives the new places already but whose
                // record is still there is no longer listed as unfinished; its
                // record is cleared all the same.
                const bool said_finished =
                    then.err.find("[INFO] The image move an earlier run left unfinished on ") != std::string::npos;
                EXPECT_TRUE(said_finished ||
                            (!unfinished && then.err.find("[INFO] No image move was left unfinished on ") !=
                                                std::string::npos))
                    << then.err;
                for (int i = 1; i < 4; i++) {
                    const uint32_t at = get_le32(testsupport::read_file_bytes(disk, kDirectory + 40 * i + kDevOffset, 4), 0);
                    const uint32_t len = get_le32(testsupport::read_file_bytes(disk, kDirectory + 40 * i + kLen, 4), 0);
                    EXPECT_TRUE(testsupport::read_file_bytes(disk, kFwOffset + at, len) == originals[i - 1])
                        << "image " << i + 1 << " lost its bytes\n" << then.err;
                }
                EXPECT_EQ(testsupport::digest_of_range(disk, kDirectory, 40), image0_entry);
                EXPECT_EQ(testsupport::digest_of_range(disk, kFwOffset + at0, kImage0Len), image0);
                EXPECT_EQ(testsupport::digest_of_range(disk, 0, kFwStart) + "/" +
                              testsupport::digest_of_range(disk, kDataStart, kDataBytes),
                          outside);
                const std::string finished = testsupport::digest_of_range(disk, 0, kDataStart + kDataBytes);
                ProgramResult again = finish((how + 1) % 3);
                EXPECT_EQ(again.exit_status, 0) << again.err;
                EXPECT_NE(again.err.find("[INFO] No image move was left unfinished on "), std::string::npos)
                    << again.err;
                EXPECT_EQ(testsupport::digest_of_range(disk, 0, kDataStart + kDataBytes), finished);
                scenarios++;
            }
        }
    }
    std::printf("[ CUTS     ] %d interrupted moves, each finished by --finish-move\n", scenarios);
}

INSTANTIATE_TEST_SUITE_P(SkarpelActions, FaultInjection, testing::ValuesIn(kActions),
                         [](const testing::TestParamInfo<Action>& info) { return std::string(info.param.name); });

}  // namespace
