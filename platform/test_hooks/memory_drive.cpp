/*
 * Emulates block devices on byte vectors owned by the caller, kept in one process-wide registry
 * keyed by path. Opening a registered path logs the event and hands out a numbered handle, which
 * finds its drive again by path on each operation. Transfers follow one order: the plan's failure
 * first, then argument checks, then the copy, the move of the position and the log entry. Position
 * and access mode belong to the handle, while bytes, lock and log belong to the drive and are
 * shared by its handles. Nothing here takes a mutex.
 */
#include "platform/test_hooks/memory_drive.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>

#include "platform/test_hooks/memory_disk.h"

namespace platform {
namespace {

// Real descriptors stay far below this (the kernel caps them at nr_open,
// 2^20 by default), so a memory handle can never be taken for one.
constexpr DiskHandle kFirstMemoryHandle = 1 << 30;

struct MemoryDrive {
    // Borrowed, not owned: transfers go straight to the caller's vector, so its contents show each
    // write at once.
    std::vector<uint8_t>* bytes = nullptr;
    int sector_size = 512;
    // Number of the handle that holds the lock, or kInvalidDiskHandle while it is free.
    DiskHandle lock_holder = kInvalidDiskHandle;
    std::vector<MemoryDriveEvent> log;
};

struct Registry {
    std::map<std::string, MemoryDrive> drives;
    // Only ever counts up, so a number left over from a closed handle cannot match a later one in
    // lock_holder.
    DiskHandle next_handle = kFirstMemoryHandle;
};

Registry& registry() {
    static Registry instance;
    return instance;
}

void note(MemoryDrive* drive, MemoryEventKind kind, int64_t offset, int64_t requested, int64_t result,
          bool injected) {
    drive->log.push_back(MemoryDriveEvent{kind, offset, requested, result, injected});
}

// A failure at the fault plan's request: logged, errno as the plan set it.
int64_t injected_failure(MemoryDrive* drive, MemoryEventKind kind, int64_t offset, int64_t requested) {
    // The log's push_back may allocate and so change errno; the plan's value is kept across it.
    int saved = errno;
    note(drive, kind, offset, requested, -1, true);
    errno = saved;
    return -1;
}

// A failure by the drive's own rules, logged as not injected. errno is set after the log entry so
// that an allocation there cannot overwrite it. The -1 suits transfers directly; callers that
// return bool compare it with 0 to get false.
int64_t refused(MemoryDrive* drive, MemoryEventKind kind, int64_t offset, int64_t requested, int code) {
    note(drive, kind, offset, requested, -1, false);
    errno = code;
    return -1;
}

// Position and length must both be whole sectors: with 512-byte sectors, 512 bytes at 1024 pass,
// 256 bytes at 1024 do not. A count of 0 passes at an aligned position. The offset is never
// negative here, because positions start at 0 and seek_with refuses negative ones.
bool is_aligned(const MemoryDrive& drive, int64_t offset, size_t count) {
    auto unit = static_cast<uint64_t>(drive.sector_size);
    return static_cast<uint64_t>(offset) % unit == 0 && count % unit == 0;
}

// How many of `count` bytes at `offset` lie inside the drive.
size_t bytes_inside(const MemoryDrive& drive, int64_t offset, size_t count) {
    auto end = static_cast<uint64_t>(drive.bytes->size());
    auto at = static_cast<uint64_t>(offset);
    // A seek may go past the end, and without this test end - at would wrap to a huge number. On a
    // 1024-byte drive, 1024 bytes at 512 give 512, and any count at 1024 or beyond gives 0.
    if (at >= end) return 0;
    return static_cast<size_t>(std::min<uint64_t>(count, end - at));
}

// An open disk held in memory.  It acts on the fault plan's answer itself,
// so that its log tells the plan's failures apart.
class MemoryDisk final : public PlanAwareDisk {
public:
    MemoryDisk(std::string path, DiskAccess access, DiskHandle number)
        : path_(std::move(path)), access_(access), number_(number) {}
    ~MemoryDisk() override;

    DiskHandle number() const override { return number_; }
    bool lock_with(FaultAction fault) override;
    bool unlock() override;
    int sector_size() override;
    int64_t size() override;
    int64_t position() override { return position_; }
    bool seek_with(int64_t offset, FaultAction fault) override;
    int64_t read_with(void* buffer, size_t count, FaultAction fault) override;
    int64_t write_with(const void* buffer, size_t count, FaultAction fault) override;
    bool flush_with(FaultAction fault) override;
    std::function<void()> undo_of_write(size_t count) override;

private:
    // The drive, or nullptr (ENXIO) when it was unregistered meanwhile.
    MemoryDrive* drive() {
        // Looked up on each call instead of kept as a pointer, since the drive may be unregistered
        // while the handle is still open. If the path has been registered again, the handle works
        // on the new drive.
        auto d = registry().drives.find(path_);
        if (d == registry().drives.end()) {
            errno = ENXIO;
            return nullptr;
        }
        return &d->second;
    }

    std::string path_;
    DiskAccess access_;
    DiskHandle number_;
    int64_t position_ = 0;
};

}  // namespace

void register_memory_drive(const std::string& path, std::vector<uint8_t>* bytes, int sector_size) {
    // A sector size of zero or less becomes 512, which keeps is_aligned from dividing by zero.
    // Replacing the entry also drops any lock held on the earlier drive.
    registry().drives[path] = MemoryDrive{bytes, sector_size > 0 ? sector_size : 512, kInvalidDiskHandle, {}};
}

void unregister_memory_drive(const std::string& path) { registry().drives.erase(path); }

// Returns the live log, not a copy: it grows with later operations, and the reference ends when
// the drive is unregistered. An unknown path gives a shared empty log.
const std::vector<MemoryDriveEvent>& memory_drive_log(const std::string& path) {
    static const std::vector<MemoryDriveEvent> kNone;
    auto d = registry().drives.find(path);
    return d == registry().drives.end() ? kNone : d->second.log;
}

void clear_memory_drive_log(const std::string& path) {
    auto d = registry().drives.find(path);
    if (d != registry().drives.end()) d->second.log.clear();
}

bool is_memory_drive(const std::string& path) { return registry().drives.count(path) != 0; }

std::unique_ptr<PlanAwareDisk> open_memory_disk(const std::string& path, DiskAccess access, FaultAction fault) {
    // The path must be registered, or at() throws; the opener asks is_memory_drive first.
    MemoryDrive& drive = registry().drives.at(path);
    if (fault != FaultAction::proceed) {
        injected_failure(&drive, MemoryEventKind::open, 0, 0);
        return nullptr;
    }
    note(&drive, MemoryEventKind::open, 0, 0, 0, false);
    return std::make_unique<MemoryDisk>(path, access, registry().next_handle++);
}

bool MemoryDisk::lock_with(FaultAction fault) {
    MemoryDrive* d = drive();
    if (!d) return false;
    if (fault != FaultAction::proceed) return injected_failure(d, MemoryEventKind::lock, 0, 0) == 0;
    // The holder may lock again and succeeds; only another handle's lock is refused.
    if (d->lock_holder != kInvalidDiskHandle && d->lock_holder != number_)
        return refused(d, MemoryEventKind::lock, 0, 0, EBUSY) == 0;
    d->lock_holder = number_;
    note(d, MemoryEventKind::lock, 0, 0, 0, false);
    return true;
}

bool MemoryDisk::unlock() {
    MemoryDrive* d = drive();
    if (!d) return false;
    // A handle that does not hold the lock leaves it alone and still gets true. Unlocking is not
    // logged.
    if (d->lock_holder == number_) d->lock_holder = kInvalidDiskHandle;
    return true;
}

int MemoryDisk::sector_size() {
    MemoryDrive* d = drive();
    return d ? d->sector_size : -1;
}

int64_t MemoryDisk::size() {
    MemoryDrive* d = drive();
    return d ? static_cast<int64_t>(d->bytes->size()) : -1;
}

bool MemoryDisk::seek_with(int64_t offset, FaultAction fault) {
    MemoryDrive* d = drive();
    if (!d) return false;
    if (fault != FaultAction::proceed) return injected_failure(d, MemoryEventKind::seek, offset, 0) == 0;
    // Only negative offsets are refused. An unaligned one is accepted here and fails at the next
    // transfer, and one past the end makes reads return 0.
    if (offset < 0) return refused(d, MemoryEventKind::seek, offset, 0, EINVAL) == 0;
    position_ = offset;
    note(d, MemoryEventKind::seek, offset, 0, 0, false);
    return true;
}

int64_t MemoryDisk::read_with(void* buffer, size_t count, FaultAction fault) {
    MemoryDrive* d = drive();
    if (!d) return -1;
    const int64_t at = position_;
    // Taken before a shortening changes count, so the log shows what the caller asked for next to
    // what was moved.
    auto requested = static_cast<int64_t>(count);
    if (fault == FaultAction::fail) return injected_failure(d, MemoryEventKind::read, at, requested);
    if (!buffer) return refused(d, MemoryEventKind::read, at, requested, EFAULT);
    if (access_ == DiskAccess::write_only) return refused(d, MemoryEventKind::read, at, requested, EBADF);
    if (!is_aligned(*d, at, count)) return refused(d, MemoryEventKind::read, at, requested, EINVAL);
    // Cut after the alignment check and to whole sectors: with 512-byte sectors, 1536 bytes become
    // 512, and a single sector becomes 0.
    if (fault == FaultAction::shorten) count = short_count(count, d->sector_size);
    size_t moved = bytes_inside(*d, at, count);
    if (moved > 0) std::memcpy(buffer, d->bytes->data() + at, moved);
    position_ += static_cast<int64_t>(moved);
    if (fault == FaultAction::corrupt) corrupt_read(buffer, static_cast<int64_t>(moved));
    note(d, MemoryEventKind::read, at, requested, static_cast<int64_t>(moved), fault != FaultAction::proceed);
    return static_cast<int64_t>(moved);
}

int64_t MemoryDisk::write_with(const void* buffer, size_t count, FaultAction fault) {
    MemoryDrive* d = drive();
    if (!d) return -1;
    const int64_t at = position_;
    auto requested = static_cast<int64_t>(count);
    if (fault == FaultAction::fail) return injected_failure(d, MemoryEventKind::write, at, requested);
    if (!buffer) return refused(d, MemoryEventKind::write, at, requested, EFAULT);
    if (access_ == DiskAccess::read_only) return refused(d, MemoryEventKind::write, at, requested, EBADF);
    if (!is_aligned(*d, at, count)) return refused(d, MemoryEventKind::write, at, requested, EINVAL);
    if (fault == FaultAction::shorten) count = short_count(count, d->sector_size);
    size_t moved = bytes_inside(*d, at, count);
    // A block device takes what fits and refuses a write that starts at its end.
    if (moved == 0 && count > 0) return refused(d, MemoryEventKind::write, at, requested, ENOSPC);
    if (moved > 0) std::memcpy(d->bytes->data() + at, buffer, moved);
    position_ += static_cast<int64_t>(moved);
    note(d, MemoryEventKind::write, at, requested, static_cast<int64_t>(moved), fault == FaultAction::shorten);
    return static_cast<int64_t>(moved);
}

bool MemoryDisk::flush_with(FaultAction fault) {
    MemoryDrive* d = drive();
    if (!d) return false;
    if (fault != FaultAction::proceed) return injected_failure(d, MemoryEventKind::flush, 0, 0) == 0;
    // write_with has already changed the vector, so there is nothing to move here; the flush only
    // leaves its mark in the log.
    note(d, MemoryEventKind::flush, 0, 0, 0, false);
    return true;
}

// The bytes a write of `count` at the position replaces, kept to be put back.
std::function<void()> MemoryDisk::undo_of_write(size_t count) {
    MemoryDrive* d = drive();
    if (!d) return {};
    const int64_t at = position_;
    const size_t inside = bytes_inside(*d, at, count);
    if (inside == 0) return {};
    std::vector<uint8_t>* bytes = d->bytes;
    std::vector<uint8_t> before(bytes->begin() + at, bytes->begin() + at + static_cast<int64_t>(inside));
    // Captures the vector and the position but neither the handle nor the drive, so it still works
    // after either is gone, as long as the vector exists and has not shrunk.
    return [bytes, at, before = std::move(before)] { std::copy(before.begin(), before.end(), bytes->begin() + at); };
}

MemoryDisk::~MemoryDisk() {
    // Closing a handle gives up its lock. The lookup is done directly because drive() would set
    // errno when the path is no longer registered.
    auto d = registry().drives.find(path_);
    if (d != registry().drives.end() && d->second.lock_holder == number_) d->second.lock_holder = kInvalidDiskHandle;
}

}  // namespace platform
