// One claim on a disk for a whole piece of work that writes it.
//
// A writer of ours (skarpel with a writing action, the installer for its
// whole install) takes the disk's claim before it reads what it will change,
// and holds it to the end.  While one process holds the claim, every other
// process that asks for the claim of the same disk is refused at once and
// told who holds it; a refused writer writes nothing.  This sits above the
// exclusive lock of each transfer (raw_disk.h's lock_drive), which stays as
// it is and is held only while a transfer runs: the claim keeps the gaps
// between transfers closed to other writers of ours.
//
// The claim
// - can be made only by a process that may write the disk (on Linux it is
//   a write lock through a descriptor of the disk opened for writing; on
//   Windows a global name only an administrator can make for a physical
//   drive, a byte-range lock through a handle opened for writing for an
//   image file); a process that can at most read the disk stops nobody;
// - is held by the system for the process, never by a file that stays
//   behind: it ends when the process ends, by a crash or a kill included;
// - belongs to the process that took it, not to an open disk: two processes
//   that share one open disk (a descriptor handed down as "fd:N") still get
//   one claim between them;
// - is keyed by the disk itself, however it is named: a path, a drive
//   number of the drive table, "fd:N", a disk image file or a loop device
//   over that very file (the same bytes) all give the same claim;
// - can be handed to a program this one starts, which then works under it
//   (hand_down_claim); the program finds it through the environment
//   variable kClaimVariable and takes it only after checking that it is
//   really the claim of the disk it was asked to change.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/disk_users.h"
#include "platform/drive_table.h"
#include "platform/raw_disk.h"

namespace platform {

// The environment variable that names the claim a program was started under.
inline constexpr char kClaimVariable[] = "QUORBEL_DISK_CLAIM";

// What a program started under a claim gets: the descriptors it inherits
// (for ChildSpec::handed_down; none on Windows, where the claim's handle is
// made inheritable itself) and the environment entry that names the claim
// (for ChildSpec::environment).
struct ClaimHandOver {
    std::vector<int> handed_down;
    std::string environment_entry;  // "QUORBEL_DISK_CLAIM=..."; empty for a claim not held
};

class DiskClaim;
DiskClaim claim_drive(const DriveLocation& drive, std::optional<DiskProgram>* holder);
ClaimHandOver hand_down_claim(const DiskClaim& claim);
// A refused writer is told of the process that works under the claim: a
// program that takes a claim over becomes its named holder, and the program
// that handed it down names itself again with renew_claim once that program
// has ended.
void renew_claim(const DiskClaim& claim);

class DiskClaim {
public:
    DiskClaim() = default;
    ~DiskClaim() { release(); }
    DiskClaim(DiskClaim&& other) noexcept { *this = std::move(other); }
    DiskClaim& operator=(DiskClaim&& other) noexcept {
        if (this != &other) {
            release();
            handle_ = other.handle_;
            locks_ = std::move(other.locks_);
            taken_ = other.taken_;
            inherited_ = other.inherited_;
            other.handle_ = kNone;
            other.locks_.clear();
            other.taken_ = false;
            other.inherited_ = false;
        }
        return *this;
    }
    DiskClaim(const DiskClaim&) = delete;
    DiskClaim& operator=(const DiskClaim&) = delete;

    bool held() const { return taken_; }
    // Taken over from the program that started this one.
    bool inherited() const { return inherited_; }
    // Lets the claim go (the program that handed it down keeps its own).
    void release();

private:
    friend DiskClaim claim_drive(const DriveLocation& drive, std::optional<DiskProgram>* holder);
    friend ClaimHandOver hand_down_claim(const DiskClaim& claim);
    friend void renew_claim(const DiskClaim& claim);
    static constexpr intptr_t kNone = -1;
    // The system's object that names the holder to those it refuses (on
    // Windows also the claim itself); kNone where none could be had.
    intptr_t handle_ = kNone;
    // Descriptors (Linux) or handles (Windows, an image file) of the disk,
    // opened for writing, that carry the claim's lock.
    std::vector<intptr_t> locks_;
    bool taken_ = false;
    bool inherited_ = false;
};

// Takes the claim of the disk the drive stands for, for this process: the
// claim this program was started under when it is that disk's, else a new
// one.  A claim another process holds refuses it at once: the result holds
// nothing, last_error() is EBUSY, and `holder` (when given) names the
// process that holds it where the system can tell.  Any other failure
// leaves the system's error.
DiskClaim claim_drive(const DriveLocation& drive, std::optional<DiskProgram>* holder);
inline DiskClaim claim_drive(const DriveLocation& drive) { return claim_drive(drive, nullptr); }

// The key of a drive's claim: equal for every name of the same disk.  A
// drive that stands for nothing the system can find is keyed by its path.
std::string claim_key(const DriveLocation& drive);

}  // namespace platform
