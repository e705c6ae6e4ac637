// Benchmarks of the installer's engine, on a loop device with 2048-byte
// sectors (run as root, in a build without sanitizers):
//
//   1. WriteRootImage's throughput against `dd bs=32k oflag=direct,dsync`
//      doing the same transfer onto the same device, side by side in rounds
//      that alternate which goes first.  Each round's two runs share the
//      machine's load of the moment, so the figure is the median of the
//      rounds' ratios; it must be at least 0.95.
//   2. The installer's own processor use while the patching tool runs (its
//      children excluded): under 5 % of one processor while it waits, shown
//      for a child that runs three seconds.  The figure of a whole RunPatcher
//      on the iPod is printed too; the tool ends within a few hundredths of a
//      second, so that figure is mostly the writing of the payload files.
//   3. The growth of the resident set during the root-image write: under 1 MiB.
//
// Prints the figures and ends with status 0 when all three hold, 1 when one
// misses, 2 when it cannot run here.
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "installer/build_config.h"
#include "installer/install_steps.h"
#include "platform/child_process.h"
#include "tests/support/disk_bytes.h"
#include "tests/support/ipod_image.h"
#include "tests/support/loop_device.h"
#include "tests/support/run_program.h"
#include "tests/support/temp_dir.h"

namespace {

// The install session every measured step works on.
installer::InstallSession session;

using Clock = std::chrono::steady_clock;

constexpr uint64_t kDiskBytes = 112ull << 20;
constexpr uint64_t kLinuxStart = 65802240;
constexpr int kRounds = 9;
constexpr int kTransfersPerTurn = 4;  // a turn long enough to average out the scheduler
constexpr size_t kProgramHeader = 64;  // the tiny ELF program in front of the image

double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

double cpu_seconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

long status_kib(const char* field) {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind(field, 0) == 0) return std::stol(line.substr(std::string(field).size()));
    return -1;
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

// The smallest ELF program, then the root image: what the installer's own
// file looks like to WriteRootImage.
void write_program(const std::string& path) {
    std::vector<uint8_t> bytes(kProgramHeader, 0);
    const uint8_t ident[] = {0x7F, 'E', 'L', 'F', 2, 1, 1};
    std::copy(std::begin(ident), std::end(ident), bytes.begin());
    testsupport::put_le16(bytes, 52, 64);
    const std::vector<uint8_t> image = testsupport::read_whole_file(QUORBEL_ROOT_IMAGE_FILE);
    bytes.insert(bytes.end(), image.begin(), image.end());
    testsupport::write_whole_file(path, bytes);
}

struct Throughput {
    double dd_mb_s, engine_mb_s, ratio;
    std::vector<double> round_ratios;
};

Throughput measure_throughput(const std::string& device, const std::string& program) {
    const double megabytes = static_cast<double>(RootImageSize) * kTransfersPerTurn / 1e6;
    const std::vector<std::string> dd = {
        "dd", "if=" + program, "of=" + device, "bs=32k", "iflag=skip_bytes,count_bytes",
        "skip=" + std::to_string(kProgramHeader), "count=" + std::to_string(RootImageSize),
        "oflag=direct,dsync,seek_bytes", "seek=" + std::to_string(kLinuxStart), "conv=notrunc", "status=none"};
    std::vector<double> dd_rates, engine_rates;
    for (int round = 0; round < kRounds; ++round) {
        for (int turn = 0; turn < 2; ++turn) {
            const bool dd_turn = (round + turn) % 2 == 0;
            Clock::time_point start = Clock::now();
            for (int transfer = 0; transfer < kTransfersPerTurn; ++transfer) {
                if (dd_turn && testsupport::run_program(dd).exit_status != 0) std::fprintf(stderr, "dd failed\n");
                if (!dd_turn && WriteRootImage(session, 0, "\\\\.\\PHYSICALDRIVE0") != 1)
                    std::fprintf(stderr, "WriteRootImage failed\n");
            }
            (dd_turn ? dd_rates : engine_rates).push_back(megabytes / seconds_since(start));
        }
    }
    std::vector<double> ratios;
    for (int round = 0; round < kRounds; ++round) ratios.push_back(engine_rates[round] / dd_rates[round]);
    return {median(dd_rates), median(engine_rates), median(ratios), ratios};
}

// Peak resident set during one root-image write, against the set before it.
double measure_rss_growth_kib() {
    std::ofstream("/proc/self/clear_refs") << "5";  // restart the peak (VmHWM) from the present size
    const long before = status_kib("VmRSS:");
    long peak_sampled = before;
    int pumps = 0;
    session.services = {[&] {
                           if (++pumps % 64 == 0) peak_sampled = std::max(peak_sampled, status_kib("VmRSS:"));
                       },
                       [] { return std::string(getenv("QUORBEL_BENCH_PROGRAM")); }};
    WriteRootImage(session, 0, "\\\\.\\PHYSICALDRIVE0");
    const long peak = std::max(peak_sampled, status_kib("VmHWM:"));
    return static_cast<double>(peak - before);
}

// The installer's processor use while a child runs: the whole RunPatcher on
// the iPod, and the same wait kept up for a child that runs three seconds.
struct CpuUse {
    double patcher_percent, patcher_seconds, wait_percent;
};

CpuUse measure_cpu() {
    CpuUse use{};
    double cpu = cpu_seconds();
    Clock::time_point start = Clock::now();
    if (RunPatcher(session, "0") != 1)
        std::fprintf(stderr, "RunPatcher failed: %s\n", InstallFailureReason(session).c_str());
    use.patcher_seconds = seconds_since(start);
    use.patcher_percent = 100 * (cpu_seconds() - cpu) / use.patcher_seconds;

    testsupport::TempDir folder;
    cpu = cpu_seconds();
    start = Clock::now();
    platform::run_child({{"/bin/sleep", "3"}, folder.path(), folder.file("log"), {}}, [] {}, std::chrono::milliseconds(15));
    use.wait_percent = 100 * (cpu_seconds() - cpu) / seconds_since(start);
    return use;
}

}  // namespace

// The loop device's backing file lives in memory (/dev/shm) unless
// QUORBEL_BENCH_DISK_DIR names another folder: every synchronous write then
// costs the same short flush, so the comparison shows what each writer adds
// per chunk instead of the disk's and the machine's other users' noise.
std::unique_ptr<testsupport::TempDir> disk_folder() {
    const char* chosen = getenv("QUORBEL_BENCH_DISK_DIR");
    std::string parent = chosen ? chosen : (std::filesystem::is_directory("/dev/shm") ? "/dev/shm" : "");
    const char* old = getenv("TMPDIR");
    const std::string saved = old ? old : "";
    if (!parent.empty()) setenv("TMPDIR", parent.c_str(), 1);
    auto folder = std::make_unique<testsupport::TempDir>();
    if (old) setenv("TMPDIR", saved.c_str(), 1); else unsetenv("TMPDIR");
    return folder;
}

int main() {
    testsupport::TempDir dir;
    const auto disk_dir = disk_folder();
    const std::string image = disk_dir->file("ipod.img"), program = dir.file("program");
    testsupport::build_ipod_image(image, testsupport::video_ipod_spec(kDiskBytes));
    write_program(program);
    auto loop = testsupport::LoopDevice::attach(image, 2048);
    if (!loop) {
        std::fprintf(stderr, "installer_bench: needs a loop device (run as root): %s\n",
                     testsupport::LoopDevice::unavailable_reason().c_str());
        return 2;
    }
    setenv("QUORBEL_DRIVES", loop->path().c_str(), 1);
    setenv("TMPDIR", dir.path().c_str(), 1);
    setenv("QUORBEL_BENCH_PROGRAM", program.c_str(), 1);
    session.services = {[] {}, [program] { return program; }};

    // A real install up to the patcher, so that every step finds what it needs.
    if (MakeTempFileNames(session) != 1 || PrepareSectorZero(session, "\\\\.\\PHYSICALDRIVE0") != 1 ||
        WriteImageToDevice(session, 0, "\\\\.\\PHYSICALDRIVE0") != 1) {
        std::fprintf(stderr, "installer_bench: cannot prepare the iPod: %s\n", InstallFailureReason(session).c_str());
        return 2;
    }
    const CpuUse cpu = measure_cpu();
    DeleteTempFiles(session);
    const Throughput speed = measure_throughput(loop->path(), program);
    const double rss_kib = measure_rss_growth_kib();

    std::printf("WriteRootImage onto %s (2048-byte sectors, backed by %s), %llu bytes,\n"
                "%d rounds side by side, %d transfers per turn:\n",
                loop->path().c_str(), image.c_str(), static_cast<unsigned long long>(RootImageSize), kRounds,
                kTransfersPerTurn);
    std::printf("  dd bs=32k oflag=direct,dsync   median %8.1f MB/s\n", speed.dd_mb_s);
    std::printf("  WriteRootImage                 median %8.1f MB/s\n", speed.engine_mb_s);
    std::printf("  ratio of each round:");
    for (double ratio : speed.round_ratios) std::printf(" %.3f", ratio);
    std::printf("\n  ratio %.3f, the median of the rounds (must be at least 0.95)\n", speed.ratio);
    std::printf("Processor use of the installer while the patching tool runs:\n");
    std::printf("  a whole RunPatcher on the iPod (%.2f s, payload files included)  %5.2f %% of one processor\n",
                cpu.patcher_seconds, cpu.patcher_percent);
    std::printf("  waiting on a child that runs 3 s                               %5.2f %% of one processor"
                " (must be under 5 %%)\n",
                cpu.wait_percent);
    std::printf("Resident set growth during the root-image write: %.0f KiB (must be under 1024 KiB)\n", rss_kib);

    const bool ok = speed.ratio >= 0.95 && cpu.wait_percent < 5 && rss_kib < 1024;
    std::printf("%s\n", ok ? "all figures met" : "a figure was missed");
    return ok ? 0 : 1;
}
