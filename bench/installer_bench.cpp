// Benchmarks of the installer's engine and of skarpel's image move (run as
// root, in a build without sanitizers).  The disks lie in /dev/shm, or in the
// folder QUORBEL_BENCH_DISK_DIR names: the mount of the slow-disk model, to
// see what a user of a real iPod waits for.  Every comparison is made side by
// side, QUORBEL_BENCH_ROUNDS rounds (5), and the medians are printed:
//
//   1. WriteRootImage (write, one flush; the final check reads it back)
//      against T_write: `dd bs=4M oflag=direct conv=fsync` writing the same
//      bytes to the same place of the same loop device: at most 1.1 times.
//      T_read, `dd bs=4M iflag=direct` reading them back, is shown beside it.
//      And the longest time the window waits for its messages during it: at
//      most 100 ms.
//   2. skarpel -ab moving 5.3 MB of images by 0x800 bytes against the same
//      move by 2 MiB: at most 2 times.
//   3. The whole install (quorbel-installer --cli --yes, the program users
//      run, without the window's one-second start delay) against T_write +
//      T_read, shown only: the install also reads the whole system area for
//      its backup, which T_write + T_read leaves out; the sixth part holds it
//      to the floor that counts that read.
//   4. The installer's own processor use while the patching tool runs (its
//      children excluded): under 5 % of one processor while it waits, shown
//      for a child that runs three seconds.
//   5. The growth of the resident set during the root-image write: under 1 MiB.
//   6. On a disk laid out like a stock 5.5G: the whole installer program
//      (quorbel-installer --cli --yes) against T_floor (dd's reads and write
//      of a safe install): at most 1.05 times on the model
//      (QUORBEL_BENCH_DISK_DIR).  The window's install would be measured as
//      (install - its one-second start delay) / T_floor; the headless
//      program has no start delay, so its ratio is simply install / T_floor,
//      with nothing taken off.  And the backup's step against dd's
//      read of the system area: at most 1.1 times.  Printed beside the
//      steps' durations from the install's log, the time outside them, and
//      the program's peak resident set.
//
// Prints the figures and ends with status 0 when all hold, 1 when one
// misses, 2 when it cannot run here.
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "installer/build_config.h"
#include "installer/install_sequence.h"
#include "installer/install_steps.h"
#include "platform/child_process.h"
#include "platform/drive_table.h"
#include "tests/support/disk_bytes.h"
#include "tests/support/ipod_image.h"
#include "tests/support/loop_device.h"
#include "tests/support/run_program.h"
#include "tests/support/temp_dir.h"

namespace {

// Drive 0 of the drive table (QUORBEL_DRIVES), as discovery would give it.
installer::IpodDrive first_drive() {
    const auto table = platform::drive_table();
    return table.empty() || !table[0] ? installer::IpodDrive{} : installer::IpodDriveOf(*table[0], 0);
}

// The install session every measured step works on.
installer::InstallSession session;

using Clock = std::chrono::steady_clock;

constexpr uint64_t kDiskBytes = 112ull << 20;
constexpr uint64_t kLinuxStart = 65802240;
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

// One round of the root image on the disk: dd writing it (4 MiB transfers
// without the page cache, one flush at the end) and dd reading it back, then
// WriteRootImage, side by side.
struct RootRound {
    double t_write, t_read, t_engine, longest_gap;
};

RootRound root_round(const std::string& device, const std::string& program) {
    const std::vector<std::string> dd_write = {
        "dd", "if=" + program, "of=" + device, "bs=4M", "iflag=skip_bytes,count_bytes",
        "skip=" + std::to_string(kProgramHeader), "count=" + std::to_string(RootImageSize),
        "oflag=direct,seek_bytes", "seek=" + std::to_string(kLinuxStart), "conv=notrunc,fsync", "status=none"};
    const std::vector<std::string> dd_read = {
        "dd", "if=" + device, "of=/dev/null", "bs=4M", "iflag=direct,skip_bytes,count_bytes",
        "skip=" + std::to_string(kLinuxStart), "count=" + std::to_string(RootImageSize), "status=none"};
    RootRound round{};
    Clock::time_point start = Clock::now();
    if (testsupport::run_program(dd_write).exit_status != 0) std::fprintf(stderr, "dd (write) failed\n");
    round.t_write = seconds_since(start);
    start = Clock::now();
    if (testsupport::run_program(dd_read).exit_status != 0) std::fprintf(stderr, "dd (read) failed\n");
    round.t_read = seconds_since(start);

    // The longest time the window would wait for its messages.
    Clock::time_point last = Clock::now();
    start = last;
    session.services.process_messages = [&] {
        const Clock::time_point now = Clock::now();
        round.longest_gap = std::max(round.longest_gap, std::chrono::duration<double>(now - last).count());
        last = now;
    };
    if (WriteRootImage(session, 0, first_drive()) != 1)
        std::fprintf(stderr, "WriteRootImage failed: %s\n", InstallFailureReason(session).c_str());
    round.t_engine = seconds_since(start);
    session.services.process_messages = [] {};
    return round;
}

struct RootFigures {
    double t_write, t_read, t_engine, ratio, longest_gap;
    std::vector<double> ratios;
};

RootFigures measure_root_image(const std::string& device, const std::string& program, int rounds) {
    std::vector<double> writes, reads, engines, ratios;
    double gap = 0;
    for (int i = 0; i < rounds; ++i) {
        const RootRound r = root_round(device, program);
        writes.push_back(r.t_write);
        reads.push_back(r.t_read);
        engines.push_back(r.t_engine);
        ratios.push_back(r.t_engine / r.t_write);
        gap = std::max(gap, r.longest_gap);
    }
    return {median(writes), median(reads), median(engines), median(ratios), gap, ratios};
}

// An image move of 5.3 MB behind image 0, with a small shift (a boot loader
// of 0x800 bytes) and a large one (2 MiB), each on a fresh copy of the same
// disk in the benchmark's folder, side by side.
struct MoveFigures {
    double small_shift, large_shift, ratio;
};

void build_move_disk(const std::string& path) {
    testsupport::IpodImageSpec spec = testsupport::video_ipod_spec(kDiskBytes);
    spec.images[1].len = 0x500055;  // 5.3 MB of images behind image 0
    uint32_t next = spec.images[0].devOffset;
    for (auto& image : spec.images) {
        image.devOffset = next;
        next = static_cast<uint32_t>(testsupport::align_up(uint64_t{next} + image.len, 2048));
    }
    testsupport::build_ipod_image(path, spec);
}

double timed_insertion(const std::string& base, const std::string& disk, const std::string& loader) {
    testsupport::run_program({"cp", "--sparse=always", base, disk});
    testsupport::run_program({"sync"});
    const Clock::time_point start = Clock::now();
    testsupport::ProgramResult r =
        testsupport::run_program({testsupport::bin_path("skarpel"), disk + "@2048", "-ab", loader});
    const double seconds = seconds_since(start);
    if (r.exit_status != 0) std::fprintf(stderr, "skarpel -ab failed: %s\n", r.err.c_str());
    return seconds;
}

MoveFigures measure_move(const std::string& folder, const std::string& scratch, int rounds) {
    const std::string base = scratch + "/move-base.img", disk = folder + "/move.img";
    build_move_disk(base);
    const std::string small = scratch + "/small.bin", large = scratch + "/large.bin";
    testsupport::write_whole_file(small, testsupport::image_pattern(0x800, 1));
    testsupport::write_whole_file(large, testsupport::image_pattern(0x200000, 2));
    std::vector<double> smalls, larges, ratios;
    for (int i = 0; i < rounds; ++i) {
        smalls.push_back(timed_insertion(base, disk, small));
        larges.push_back(timed_insertion(base, disk, large));
        ratios.push_back(smalls.back() / larges.back());
    }
    std::filesystem::remove(disk);
    return {median(smalls), median(larges), median(ratios)};
}

// The installer program as users run it without its window.
std::vector<std::string> install_command() {
    return {testsupport::bin_path("quorbel-installer"), "--cli", "--yes"};
}

// The whole install as users run it without a window, on a fresh simulated
// iPod in the folder; its backup and log go to the scratch folder.
double measure_install(const std::string& folder, const std::string& scratch) {
    const std::vector<std::string> installer = install_command();
    if (!std::filesystem::exists(installer[0])) return -1;
    const std::string disk = folder + "/install.img";
    testsupport::build_ipod_image(disk, testsupport::video_ipod_spec(kDiskBytes));
    testsupport::run_program({"sync"});
    const Clock::time_point start = Clock::now();
    testsupport::ProgramResult r = testsupport::run_program(
        installer, "",
        {{"QUORBEL_DRIVES", disk + "@2048"}, {"TMPDIR", scratch}, {"XDG_DATA_HOME", scratch + "/data"},
         {"XDG_STATE_HOME", scratch + "/state"}, {"SUDO_UID", ""}, {"PKEXEC_UID", ""}});
    const double seconds = seconds_since(start);
    if (r.exit_status != 0) std::fprintf(stderr, "the install failed: %s\n", r.err.c_str());
    std::filesystem::remove(disk);
    return seconds;
}

// 6. The floor of a safe install on a disk laid out like a stock 5.5G
// (firmware partition 48,132 sectors, data partition from sector 48,195):
// T_floor = dd's direct read of the system area (the backup's bytes) + dd's
// direct write of the root image with one flush + dd's direct read of it
// back, against the whole installer program, from its start to its
// completion text, on a fresh copy of the same disk through the same kind of
// loop device; and the backup's step (BackUpSystemArea) against dd's read of
// the same bytes.  The install's log gives each step's duration.  Goals on
// the model: the install at most 1.05 times T_floor, the backup's step at
// most 1.1 times dd's read.
constexpr uint64_t kSystemAreaBytes = 48195ull * 2048;
constexpr double kInstallGoal = 1.05, kBackupGoal = 1.1;

struct StockRound {
    double t_area_read = 0, t_root_write = 0, t_root_read = 0, t_install = 0;
    long peak_kib = -1;  // the installer program's peak resident set, when it could be measured
    std::vector<std::pair<std::string, double>> steps;  // from the install's log
    double floor() const { return t_area_read + t_root_write + t_root_read; }
    double in_steps() const {
        double sum = 0;
        for (const auto& [name, seconds] : steps) sum += seconds;
        return sum;
    }
    double step(const std::string& name) const {
        for (const auto& [step_name, seconds] : steps)
            if (step_name == name) return seconds;
        return -1;
    }
};

// The device manager probes a loop device when it is attached: its reads
// would land in whatever is measured first.
void settle_devices() { testsupport::run_program({"udevadm", "settle", "--timeout=10"}); }

// The peak resident set GNU time reports on the last line of standard error
// ("quorbel-bench-peak-kib N"), or -1.
constexpr char kPeakMark[] = "quorbel-bench-peak-kib ";
long peak_kib_of(const std::string& err) {
    const size_t at = err.rfind(kPeakMark);
    return at == std::string::npos ? -1 : std::atol(err.c_str() + at + std::strlen(kPeakMark));
}

double timed_dd(const std::vector<std::string>& argv) {
    const Clock::time_point start = Clock::now();
    if (testsupport::run_program(argv).exit_status != 0) std::fprintf(stderr, "%s failed\n", argv[0].c_str());
    return seconds_since(start);
}

// "step NAME: ok (1.234 s)" lines of the newest install log in the folder.
std::vector<std::pair<std::string, double>> logged_steps(const std::string& log_folder) {
    std::string newest;
    if (std::filesystem::is_directory(log_folder))
        for (const auto& entry : std::filesystem::directory_iterator(log_folder))
            newest = std::max(newest, entry.path().string());
    std::vector<std::pair<std::string, double>> steps;
    std::ifstream log(newest);
    for (std::string line; std::getline(log, line);) {
        const size_t colon = line.find(": ok (");
        if (line.rfind("step ", 0) != 0 || colon == std::string::npos) continue;
        steps.emplace_back(line.substr(5, colon - 5), std::atof(line.c_str() + colon + 6));
    }
    return steps;
}

bool stock_round(const std::string& base, const std::string& disk, const std::string& program,
                 const std::string& scratch, int number, StockRound& round) {
    testsupport::run_program({"cp", "--sparse=always", base, disk});
    testsupport::run_program({"sync"});
    auto loop = testsupport::LoopDevice::attach(disk, 2048);
    if (!loop) return false;
    settle_devices();
    const std::string device = loop->path();
    round.t_area_read = timed_dd({"dd", "if=" + device, "of=/dev/null", "bs=4M", "iflag=direct,count_bytes",
                                  "count=" + std::to_string(kSystemAreaBytes), "status=none"});
    round.t_root_write = timed_dd(
        {"dd", "if=" + program, "of=" + device, "bs=4M", "iflag=skip_bytes,count_bytes",
         "skip=" + std::to_string(kProgramHeader), "count=" + std::to_string(RootImageSize),
         "oflag=direct,seek_bytes", "seek=" + std::to_string(kLinuxStart), "conv=notrunc,fsync", "status=none"});
    round.t_root_read = timed_dd({"dd", "if=" + device, "of=/dev/null", "bs=4M", "iflag=direct,skip_bytes,count_bytes",
                                  "skip=" + std::to_string(kLinuxStart), "count=" + std::to_string(RootImageSize),
                                  "status=none"});
    loop.reset();
    // The install onto a fresh copy: the iPod as it came.
    testsupport::run_program({"cp", "--sparse=always", base, disk});
    testsupport::run_program({"sync"});
    loop = testsupport::LoopDevice::attach(disk, 2048);
    if (!loop) return false;
    settle_devices();
    const std::string own = scratch + "/stock-" + std::to_string(number);
    std::filesystem::create_directories(own + "/data");
    std::filesystem::create_directories(own + "/state");
    // GNU time, where there is one, says the program's peak resident set.
    std::vector<std::string> command = install_command();
    if (std::filesystem::exists("/usr/bin/time"))
        command.insert(command.begin(), {"/usr/bin/time", "-f", std::string(kPeakMark) + "%M"});
    const Clock::time_point start = Clock::now();
    const testsupport::ProgramResult r = testsupport::run_program(
        command, "",
        {{"QUORBEL_DRIVES", loop->path()}, {"TMPDIR", own}, {"XDG_DATA_HOME", own + "/data"},
         {"XDG_STATE_HOME", own + "/state"}});
    round.t_install = seconds_since(start);
    round.peak_kib = peak_kib_of(r.err);
    if (r.exit_status != 0 || r.out.find("The installation completed successfully") == std::string::npos) {
        std::fprintf(stderr, "installer_bench: the install on the stock layout failed: %s\n", r.err.c_str());
        return false;
    }
    round.steps = logged_steps(own + "/state/quorbel");
    std::filesystem::remove_all(own);
    return true;
}

struct StockFigures {
    bool measured = false;
    StockRound median_round;  // each figure the median of the rounds
    double install_ratio = 0, backup_ratio = 0, outside_steps = 0;
    std::vector<std::pair<double, double>> round_ratios;  // each round's two ratios
    long peak_kib = -1;  // the highest of the rounds
};

StockFigures measure_stock_layout(const std::string& folder, const std::string& scratch, const std::string& program,
                                  int rounds) {
    const std::string base = scratch + "/stock-base.img", disk = folder + "/stock.img";
    testsupport::build_ipod_image(base, testsupport::video_ipod_spec(kDiskBytes));
    std::vector<StockRound> done;
    for (int i = 0; i < rounds; ++i) {
        StockRound round;
        if (stock_round(base, disk, program, scratch, i, round)) done.push_back(round);
    }
    std::filesystem::remove(disk);
    StockFigures figures;
    if (done.empty()) return figures;
    figures.measured = true;
    auto median_of = [&](auto field) {
        std::vector<double> values;
        for (const StockRound& round : done) values.push_back(field(round));
        return median(values);
    };
    StockRound& m = figures.median_round;
    m.t_area_read = median_of([](const StockRound& r) { return r.t_area_read; });
    m.t_root_write = median_of([](const StockRound& r) { return r.t_root_write; });
    m.t_root_read = median_of([](const StockRound& r) { return r.t_root_read; });
    m.t_install = median_of([](const StockRound& r) { return r.t_install; });
    for (const auto& [name, seconds] : done.front().steps)
        m.steps.emplace_back(name, median_of([&](const StockRound& r) { return r.step(name); }));
    for (const StockRound& r : done)
        figures.round_ratios.emplace_back(r.t_install / r.floor(), r.step("BackUpSystemArea") / r.t_area_read);
    figures.install_ratio = median_of([](const StockRound& r) { return r.t_install / r.floor(); });
    figures.outside_steps = median_of([](const StockRound& r) { return r.t_install - r.in_steps(); });
    for (const StockRound& r : done) figures.peak_kib = std::max(figures.peak_kib, r.peak_kib);
    figures.backup_ratio =
        median_of([](const StockRound& r) { return r.step("BackUpSystemArea") / r.t_area_read; });
    return figures;
}

void print_stock_layout(const StockFigures& f, int rounds) {
    const StockRound& m = f.median_round;
    std::printf("A disk laid out like a stock 5.5G (system area %llu bytes), %d rounds (medians):\n",
                static_cast<unsigned long long>(kSystemAreaBytes), rounds);
    std::printf("  dd bs=4M iflag=direct of the system area          %7.2f s\n", m.t_area_read);
    std::printf("  dd bs=4M oflag=direct conv=fsync of the root image %7.2f s\n", m.t_root_write);
    std::printf("  dd bs=4M iflag=direct of the root image            %7.2f s\n", m.t_root_read);
    std::printf("  T_floor                                            %7.2f s\n", m.floor());
    std::printf("  the whole install (%s --cli --yes, no start delay), start to completion text %7.2f s\n",
                install_command()[0].c_str(), m.t_install);
    std::printf("  its steps, from its log:\n");
    for (const auto& [name, seconds] : m.steps) std::printf("    %-24s %7.3f s\n", name.c_str(), seconds);
    std::printf("    %-24s %7.3f s\n", "(outside the steps)", f.outside_steps);
    if (f.peak_kib >= 0)
        std::printf("  peak resident set of the installer program: %.1f MiB (the highest of the rounds)\n",
                    static_cast<double>(f.peak_kib) / 1024);
    double lowest = f.round_ratios.front().first, highest = lowest;
    std::printf("  each round's ratios (install / T_floor, backup step / dd's read):");
    for (const auto& [install, backup] : f.round_ratios) {
        std::printf(" %.3f %.3f,", install, backup);
        lowest = std::min(lowest, install);
        highest = std::max(highest, install);
    }
    std::printf("\n  the whole install / T_floor (--cli has no start delay: nothing is taken off): %.3f, rounds %.3f "
                "to %.3f (goal: at most %.2f)\n",
                f.install_ratio, lowest, highest, kInstallGoal);
    std::printf("  BackUpSystemArea / dd's read of the system area: %.3f (goal: at most %.2f)\n", f.backup_ratio,
                kBackupGoal);
}

// Peak resident set during one root-image write, against the set before it.
double measure_rss_growth_kib() {
    std::ofstream("/proc/self/clear_refs") << "5";  // restart the peak (VmHWM) from the present size
    const long before = status_kib("VmRSS:");
    long peak_sampled = before;
    int pumps = 0;
    session.services.process_messages = [&] {
        if (++pumps % 64 == 0) peak_sampled = std::max(peak_sampled, status_kib("VmRSS:"));
    };
    session.services.exe_name = [] { return std::string(getenv("QUORBEL_BENCH_PROGRAM")); };
    WriteRootImage(session, 0, first_drive());
    const long peak = std::max(peak_sampled, status_kib("VmHWM:"));
    return static_cast<double>(peak - before);
}

// The installer's processor use while a child runs: the RunPatcher step of
// a whole install (RunInstall, as the window runs it), and the same wait kept
// up for a child that runs three seconds.
struct CpuUse {
    double patcher_percent, patcher_seconds, wait_percent;
};

// Measures the patcher's step as the install sequence runs it.
struct PatcherStepClock : installer::InstallObserver {
    void StepStarted(installer::InstallStep step) override {
        if (step != installer::InstallStep::RunPatcher) return;
        cpu = cpu_seconds();
        start = Clock::now();
    }
    void StepEnded(installer::InstallStep step, bool) override {
        if (step != installer::InstallStep::RunPatcher) return;
        seconds = seconds_since(start);
        percent = 100 * (cpu_seconds() - cpu) / seconds;
    }
    double cpu = 0, seconds = 0, percent = 0;
    Clock::time_point start;
};

// A whole install on the iPod, through the install sequence; the processor
// use of its RunPatcher step.  False when the install failed.
bool install_measuring_patcher(CpuUse& use) {
    if (FindIpod(session) != 0 || MakeTempFileNames(session) != 1) {
        std::fprintf(stderr, "installer_bench: no iPod to install onto: %s\n", InstallFailureReason(session).c_str());
        return false;
    }
    PatcherStepClock clock;
    const installer::InstallResult result = installer::RunInstall(session, {0}, clock);
    if (!result.installed()) {
        std::fprintf(stderr, "installer_bench: the install failed: %s\n", result.reason.c_str());
        return false;
    }
    use.patcher_seconds = clock.seconds;
    use.patcher_percent = clock.percent;
    return true;
}

CpuUse measure_cpu() {
    CpuUse use{};
    if (!install_measuring_patcher(use)) return use;
    testsupport::TempDir folder;
    double cpu = cpu_seconds();
    Clock::time_point start = Clock::now();
    platform::run_child({{"/bin/sleep", "3"}, folder.path(), folder.file("log"), {}, {}}, [] {}, std::chrono::milliseconds(15));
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
    session.services.process_messages = [] {};
    session.services.exe_name = [program] { return program; };

    // The install's log and backups go with the benchmark's folder, not into
    // the home of whoever runs it.
    setenv("XDG_STATE_HOME", dir.path().c_str(), 1);
    setenv("XDG_DATA_HOME", dir.file("data").c_str(), 1);
    unsetenv("SUDO_UID");
    unsetenv("PKEXEC_UID");
    // A whole install first, so that the root image's step finds its Linux
    // partition.
    const CpuUse cpu = measure_cpu();
    if (cpu.patcher_seconds == 0) return 2;
    const char* rounds_text = getenv("QUORBEL_BENCH_ROUNDS");
    const int rounds = rounds_text ? std::max(1, std::atoi(rounds_text)) : 5;
    const RootFigures root = measure_root_image(loop->path(), program, rounds);
    const double rss_kib = measure_rss_growth_kib();
    loop.reset();
    const MoveFigures move = measure_move(disk_dir->path(), dir.path(), rounds);
    const double install = measure_install(disk_dir->path(), dir.path());
    const double t_both = root.t_write + root.t_read;
    const StockFigures stock = measure_stock_layout(disk_dir->path(), dir.path(), program, rounds);

    std::printf("The root image (%llu bytes) onto %s through a loop device with 2048-byte sectors,\n"
                "%d rounds side by side (medians):\n",
                static_cast<unsigned long long>(RootImageSize), image.c_str(), rounds);
    std::printf("  T_write: dd bs=4M oflag=direct conv=fsync   %7.2f s\n", root.t_write);
    std::printf("  T_read:  dd bs=4M iflag=direct              %7.2f s\n", root.t_read);
    std::printf("  WriteRootImage (write, flush)               %7.2f s\n", root.t_engine);
    std::printf("  ratio to T_write of each round:");
    for (double ratio : root.ratios) std::printf(" %.3f", ratio);
    std::printf("\n  ratio %.3f (must be at most 1.1)\n", root.ratio);
    std::printf("  longest wait of the window for its messages: %.0f ms (must be at most 100 ms)\n",
                root.longest_gap * 1000);
    std::printf("skarpel -ab moving 5.3 MB of images behind image 0 (medians):\n");
    std::printf("  shift 0x800 %7.2f s, shift 2 MiB %7.2f s, ratio %.2f (must be at most 2)\n", move.small_shift,
                move.large_shift, move.ratio);
    if (install >= 0)
        std::printf("The whole install (engine steps in the window's order): %.2f s, %.2f x (T_write + T_read) "
                    "(the backup's read included; its goal is the stock layout's below)\n",
                    install, install / t_both);
    std::printf("Processor use of the installer while the patching tool runs:\n");
    std::printf("  the RunPatcher step of an install (%.2f s, payload files included)  %5.2f %% of one processor\n",
                cpu.patcher_seconds, cpu.patcher_percent);
    std::printf("  waiting on a child that runs 3 s                               %5.2f %% of one processor"
                " (must be under 5 %%)\n",
                cpu.wait_percent);
    std::printf("Resident set growth during the root-image write: %.0f KiB (must be under 1024 KiB)\n", rss_kib);

    if (stock.measured) print_stock_layout(stock, rounds);
    else std::printf("The stock 5.5G layout could not be measured (see above)\n");

    const bool ok = root.ratio <= 1.1 && root.longest_gap <= 0.1 && move.ratio <= 2 && cpu.wait_percent < 5 &&
                    rss_kib < 1024;
    // The stock layout's goals are the model's: on a disk in memory the
    // program's own start and checks outweigh the transfers.
    const bool stock_ok = !getenv("QUORBEL_BENCH_DISK_DIR") ||
                          (stock.measured && stock.install_ratio <= kInstallGoal && stock.backup_ratio <= kBackupGoal);
    std::printf("%s\n", ok && stock_ok ? "all figures met" : "a figure was missed");
    return ok && stock_ok ? 0 : 1;
}
