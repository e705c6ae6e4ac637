#include "platform/test_hooks/fault_plan.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <algorithm>
#include <mutex>
#include <optional>
#include <sstream>
#include <string_view>

#include "platform/test_hooks/power_cut.h"
#include "platform/self_process.h"

namespace platform {
namespace {

constexpr const char* kPlanVariable = "QUORBEL_FAULT_PLAN";
constexpr const char* kCountVariable = "QUORBEL_FAULT_COUNT";
constexpr const char* kDepthVariable = "QUORBEL_FAULT_DEPTH";
constexpr const char* kOpNames[kFaultOpCount] = {"open", "lock", "seek", "read", "write", "flush"};

struct FaultEntry {
    int depth = -1;  // -1: every process
    FaultOp op = FaultOp::open;
    int64_t nth = 0;
    bool and_later = false;
    bool make_short = false;
    bool corrupt = false;
    bool kill = false;
    bool stop = false;
    bool cut = false;   // the power goes: unflushed writes are undone, then kill
    bool tear = false;  // the same, but only the later half of them is undone
};

struct FaultState {
    std::vector<FaultEntry> plan;
    FaultCounts counts;
    std::string count_file;
    // Whether a cut of the power may come, so that deferred writes are noted
    // (by the disks' wrapper, fault_injecting_disk.cpp).
    bool power_cut_armed = false;
    bool end_hook_set = false;
};

FaultState& state() {
    static FaultState instance;
    return instance;
}

std::optional<int64_t> parse_positive(std::string_view text) {
    if (text.empty() || text.size() > 15) return std::nullopt;
    int64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + (c - '0');
    }
    return value;
}

std::optional<FaultOp> parse_op(std::string_view text) {
    for (int i = 0; i < kFaultOpCount; ++i)
        if (text == kOpNames[i]) return static_cast<FaultOp>(i);
    return std::nullopt;
}

std::optional<FaultEntry> parse_entry(std::string_view text) {
    FaultEntry entry;
    if (auto slash = text.find('/'); slash != std::string_view::npos) {
        auto depth = parse_positive(text.substr(0, slash));
        if (!depth || *depth > 1000) return std::nullopt;
        entry.depth = static_cast<int>(*depth);
        text.remove_prefix(slash + 1);
    }
    auto colon = text.find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    auto op = parse_op(text.substr(0, colon));
    if (!op) return std::nullopt;
    entry.op = *op;
    text.remove_prefix(colon + 1);

    std::string_view number = text.substr(0, text.find(':'));
    std::string_view mode = number.size() < text.size() ? text.substr(number.size() + 1) : std::string_view{};
    if (!number.empty() && number.back() == '+') {
        entry.and_later = true;
        number.remove_suffix(1);
    }
    auto nth = parse_positive(number);
    if (!nth || *nth < 1) return std::nullopt;
    entry.nth = *nth;
    if (mode == "short")
        entry.make_short = true;
    else if (mode == "corrupt")
        entry.corrupt = true;
    else if (mode == "kill")
        entry.kill = true;
    else if (mode == "cut")
        entry.cut = true;
    else if (mode == "tear")
        entry.tear = true;
    else if (mode == "stop")
        entry.stop = true;
    else if (!mode.empty() && mode != "fail")
        return std::nullopt;
    return entry;
}

std::optional<std::vector<FaultEntry>> parse_plan(std::string_view text) {
    std::vector<FaultEntry> plan;
    while (!text.empty()) {
        auto comma = text.find(',');
        std::string_view item = text.substr(0, comma);
        if (!item.empty()) {
            auto entry = parse_entry(item);
            if (!entry) return std::nullopt;
            plan.push_back(*entry);
        }
        if (comma == std::string_view::npos) break;
        text.remove_prefix(comma + 1);
    }
    return plan;
}

std::string format_counts(const FaultCounts& counts) {
    std::ostringstream line;
    line << "depth=" << counts.depth << " pid=" << counts.pid;
    for (int i = 0; i < kFaultOpCount; ++i) line << ' ' << kOpNames[i] << '=' << counts.operations[i];
    line << " injected=" << counts.injected << '\n';
    return line.str();
}

// Runs at a normal exit.  Plain system calls: these writes are not part of
// what the plan counts.
void write_count_file() {
    const FaultState& s = state();
    if (s.count_file.empty()) return;
    self_process::append_line(s.count_file, format_counts(s.counts));
}

// A process whose power never went during its run loses its unflushed
// writes when it ends: the power goes right after it.
void power_goes_at_end() {
    if (state().power_cut_armed) detail::lose_unflushed(1.0);
}

// Whether the plan can cut this process's power; notes writes from then on.
void arm_power_cut() {
    FaultState& s = state();
    detail::forget_unflushed_writes();
    s.power_cut_armed = std::any_of(s.plan.begin(), s.plan.end(), [&](const FaultEntry& entry) {
        return (entry.cut || entry.tear) && (entry.depth < 0 || entry.depth == s.counts.depth);
    });
    if (s.power_cut_armed && !s.end_hook_set) {
        s.end_hook_set = true;
        std::atexit(power_goes_at_end);
    }
}

// Reads the environment once, before main, while the process has one thread.
// A process that sees a plan or a count file passes its depth plus one on to
// the programs it starts.
struct EnvironmentSetup {
    EnvironmentSetup() {
        FaultState& s = state();
        s.counts.pid = self_process::id();
        const char* plan = std::getenv(kPlanVariable);
        const char* count_file = std::getenv(kCountVariable);
        if (!plan && !count_file) return;
        if (const char* depth = std::getenv(kDepthVariable)) {
            auto value = parse_positive(depth);
            s.counts.depth = value && *value <= 1000 ? static_cast<int>(*value) : 0;
        }
        self_process::set_environment(kDepthVariable, std::to_string(s.counts.depth + 1));
        if (plan) {
            auto parsed = parse_plan(plan);
            if (!parsed) {
                // A plan that silently did nothing would let a test pass untested.
                std::fprintf(stderr, "%s: cannot read the fault plan \"%s\"\n", kPlanVariable, plan);
                std::_Exit(125);
            }
            s.plan = std::move(*parsed);
            arm_power_cut();
        }
        if (count_file && *count_file) {
            s.count_file = count_file;
            std::atexit(write_count_file);
        }
    }
};
const EnvironmentSetup environment_setup;

bool entry_matches(const FaultEntry& entry, FaultOp op, int64_t nth, int depth) {
    if (entry.op != op) return false;
    if (entry.depth >= 0 && entry.depth != depth) return false;
    return entry.and_later ? nth >= entry.nth : nth == entry.nth;
}

// A program may run operations of different kinds on two threads at once
// (the backup writes its copy while it reads the iPod); each asks here in
// turn.  Recursive: a cut undoes writes through the same layer.
std::recursive_mutex& plan_mutex() {
    static std::recursive_mutex mutex;
    return mutex;
}

}  // namespace

FaultAction inject_fault(FaultOp op) {
    const std::lock_guard<std::recursive_mutex> hold(plan_mutex());
    FaultState& s = state();
    int64_t nth = ++s.counts.operations[static_cast<int>(op)];
    if (s.plan.empty()) return FaultAction::proceed;
    std::optional<FaultAction> action;
    for (const FaultEntry& entry : s.plan) {
        if (!entry_matches(entry, op, nth, s.counts.depth)) continue;
        // Before the operation acts: everything up to the one before it is done.
        if (entry.cut || entry.tear) detail::lose_unflushed(entry.cut ? 1.0 : 0.5);
        if (entry.kill || entry.cut || entry.tear) self_process::end_at_once();
        if (entry.stop) {
            self_process::pause_until_continued();
            continue;  // continued: the operation goes ahead
        }
        bool transfer = op == FaultOp::read || op == FaultOp::write;
        FaultAction wanted = FaultAction::fail;
        if (entry.make_short && transfer) wanted = FaultAction::shorten;
        if (entry.corrupt && op == FaultOp::read) wanted = FaultAction::corrupt;
        // A failure outranks a short transfer when two entries meet.
        if (!action || wanted == FaultAction::fail) action = wanted;
    }
    if (!action) return FaultAction::proceed;
    ++s.counts.injected;
    if (*action == FaultAction::fail) errno = op == FaultOp::lock ? EBUSY : EIO;
    return *action;
}

void lose_unflushed_writes(bool only_later_half) { detail::lose_unflushed(only_later_half ? 0.5 : 1.0); }

void corrupt_read(void* buffer, int64_t moved) {
    if (buffer && moved > 0) static_cast<unsigned char*>(buffer)[0] ^= 0xFF;
}

size_t short_count(size_t count, size_t unit) {
    if (unit == 0) unit = 1;
    return count / 2 / unit * unit;
}

bool set_fault_plan(const std::string& plan) {
    FaultState& s = state();
    reset_fault_counts();
    auto parsed = parse_plan(plan);
    s.plan = parsed ? std::move(*parsed) : std::vector<FaultEntry>{};
    arm_power_cut();
    return parsed.has_value();
}

void clear_fault_plan() {
    state().plan.clear();
    arm_power_cut();
    reset_fault_counts();
}

FaultCounts fault_counts() {
    const std::lock_guard<std::recursive_mutex> hold(plan_mutex());
    return state().counts;
}

void reset_fault_counts() {
    FaultCounts& counts = state().counts;
    counts.operations.fill(0);
    counts.injected = 0;
}

int fault_depth() { return state().counts.depth; }

const char* fault_op_name(FaultOp op) { return kOpNames[static_cast<int>(op)]; }

std::vector<FaultCounts> read_fault_count_file(const std::string& path) {
    std::vector<FaultCounts> result;
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
        FaultCounts counts;
        int fields = 0;
        std::istringstream words(line);
        std::string word;
        while (words >> word) {
            auto equals = word.find('=');
            if (equals == std::string::npos) continue;
            std::string key = word.substr(0, equals);
            auto value = parse_positive(std::string_view(word).substr(equals + 1));
            if (!value) continue;
            if (key == "depth") counts.depth = static_cast<int>(*value), ++fields;
            else if (key == "pid") counts.pid = static_cast<long>(*value), ++fields;
            else if (key == "injected") counts.injected = *value, ++fields;
            else if (auto op = parse_op(key)) counts.operations[static_cast<int>(*op)] = *value, ++fields;
        }
        if (fields == 3 + kFaultOpCount) result.push_back(counts);
    }
    return result;
}

namespace detail {

bool power_cut_armed() { return state().power_cut_armed; }

}  // namespace detail
}  // namespace platform
