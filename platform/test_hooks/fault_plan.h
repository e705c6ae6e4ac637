// A fault plan for tests: make the Nth open, lock, seek, read, write or flush
// of a process fail, or move fewer bytes than asked, or end the process there,
// or cut the power there.
//
// Only test builds have the plan.  Their platform layer asks inject_fault()
// once before every open, lock, seek, read, write and flush of a disk (the
// wrapper of fault_injecting_disk.h) and every open, seek, read and write of
// a file (hooked_devices.cpp).  The call counts the operation (per kind, per process, from 1) and
// says whether the plan wants this one to fail or to be short.  Without a plan
// it only counts, so a test can first learn how many fault points a run has
// and then try each of them.
//
// The plan comes from the environment variable QUORBEL_FAULT_PLAN, so it
// reaches child processes (the installer's copy of skarpel), or from
// set_fault_plan() inside a test.  Its form is a comma-separated list of
//
//     [DEPTH/]OP:N[+][:fail|:short|:corrupt|:kill|:stop|:cut|:tear]
//
//   OP     open, lock, seek, read, write or flush
//   N      which operation of that kind, counted from 1
//   +      that one and every later one (a disk that stays broken)
//   fail   the operation fails (the default); errno is EIO, for a lock EBUSY
//   short  a read or write moves fewer bytes (see short_count); for the other
//          kinds it means fail
//   corrupt  a read moves all its bytes but its first byte comes back changed
//          (a disk that gives back other bytes than it was given); for the
//          other kinds it means fail
//   kill   the process sends itself SIGKILL instead of doing the operation:
//          it stops dead between two operations, exactly where a crash or a
//          pulled plug would stop it (no exit handlers, no count line)
//   stop   the process sends itself SIGSTOP before the operation, and does it
//          as usual once it is continued (SIGCONT): a test can then act on
//          the world while the process stands at that exact point
//   cut    the power goes before the operation: every write of a handle
//          opened for deferred writing (raw_disk.h) that no flush has made
//          durable yet is undone, then the process is killed as by kill.  A
//          process with a cut entry that ends before reaching it loses its
//          unflushed writes at its end all the same (the power went after it)
//   tear   like cut, but only the later half of the unflushed writes is
//          undone: a device's cache may have written any part of itself
//   DEPTH  only in processes of that depth: 0 is the first process that saw
//          the plan, 1 the programs it started, and so on.  Without it the
//          entry applies in every process.
//
// Examples: "write:3", "read:2:short", "1/write:1+", "open:1,0/seek:4",
// "0/write:40:kill".
//
// When QUORBEL_FAULT_COUNT names a file, every process that saw the variable
// appends one line to it when it exits normally:
//     depth=D pid=P open=A lock=B seek=C read=D write=E flush=G injected=F
// read_fault_count_file() reads those lines back.
//
// Single-threaded, like every caller of the platform's I/O primitives.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace platform {

enum class FaultOp { open, lock, seek, read, write, flush };
inline constexpr int kFaultOpCount = 6;

enum class FaultAction {
    proceed,  // do the operation as usual
    fail,     // return failure at once, without acting; errno is already set
    shorten,  // transfer only short_count(count, unit) bytes and return that
    corrupt,  // a read: transfer as usual, then change the first byte (corrupt_read)
};

// Counts one operation of kind `op` and says what to do with it.  On `fail`
// errno has been set (EIO; EBUSY for a lock).  Open, lock and seek never get
// `shorten`: a short entry fails them.  A kill entry does not return; a stop
// entry returns once the process is continued.
FaultAction inject_fault(FaultOp op);

// How many bytes a shortened transfer of `count` moves: half of it, rounded
// down to whole `unit`s (a sector for a disk, 1 for a file); may be 0.
size_t short_count(size_t count, size_t unit);

// What a read at the plan's `corrupt` request gives back: the bytes read,
// the first one changed.
void corrupt_read(void* buffer, int64_t moved);

// What a cut of the power does to the disks, without ending the process:
// the unflushed writes of deferred handles are undone, all of them or only
// the later half.  Only while the plan holds a cut or tear entry are writes
// noted at all.
void lose_unflushed_writes(bool only_later_half);

// Replaces the plan (the environment's included) and resets the counts.
// Returns false, leaving no plan at all, when the text is malformed.
bool set_fault_plan(const std::string& plan);
void clear_fault_plan();

struct FaultCounts {
    int depth = 0;
    long pid = 0;
    std::array<int64_t, kFaultOpCount> operations{};  // indexed by FaultOp
    int64_t injected = 0;                             // faults the plan made happen

    int64_t operator[](FaultOp op) const { return operations[static_cast<int>(op)]; }
};

// The counts of this process since it started or since the last reset.
FaultCounts fault_counts();
void reset_fault_counts();

// The depth of this process (see above).
int fault_depth();

// "open", "lock", "seek", "read", "write", "flush".
const char* fault_op_name(FaultOp op);

// The lines of a QUORBEL_FAULT_COUNT file, in the order the processes ended.
// Lines that cannot be read are skipped.
std::vector<FaultCounts> read_fault_count_file(const std::string& path);

}  // namespace platform
