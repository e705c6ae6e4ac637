/*
 * Serves raw-disk calls from byte vectors in memory. Registering ties a path to a caller's vector,
 * and opening that path yields a handle with its own access and position. Later calls turn the
 * handle into its drive through find, obey the fault plan's answer before the other checks, then
 * act and log the outcome. Drives, locks, logs and handles sit in one registry shared by the
 * process.
 */
#include "platform/memory_drive.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>

#include "platform/linux/memory_drive_backend.h"
#include "platform/linux/power_cut.h"

namespace platform {
namespace {

// Real descriptors stay far below this (the kernel caps them at nr_open,
// 2^20 by default), so a memory handle can never be taken for one.
constexpr DiskHandle kFirstMemoryHandle = 1 << 30;

struct MemoryDrive {
    // Borrowed from whoever registered the drive: the vector must outlive the registration, as
    // reads and writes go straight to it.
    std::vector<uint8_t>* bytes = nullptr;
    int sector_size = 512;
    DiskHandle lock_holder = kInvalidDiskHandle;
    std::vector<MemoryDriveEvent> log;
};

// Names its drive by path instead of by pointer, so a handle left over after unregistering leads
// to ENXIO and not to a dangling drive.
struct MemoryHandle {
    std::string path;
    DiskAccess access = DiskAccess::read_only;
    int64_t position = 0;
};

struct Registry {
    std::map<std::string, MemoryDrive> drives;
    std::map<DiskHandle, MemoryHandle> handles;
    // Only ever counts up, so a closed handle's number is not given out again and stale use ends
    // in EBADF.
    DiskHandle next_handle = kFirstMemoryHandle;
};

Registry& registry() {
    static Registry instance;
    return instance;
}

// The handle and its drive, or nullptr with errno set: EBADF for a handle
// that is not open, ENXIO when its drive was unregistered meanwhile.
struct Target {
    MemoryHandle* handle;
    MemoryDrive* drive;
};

// The pointers lead into map nodes, which stay put while other entries come and go; they hold
// until this handle is closed or its drive is unregistered.
Target find(DiskHandle handle) {
    auto h = registry().handles.find(handle);
    if (h == registry().handles.end()) {
        errno = EBADF;
        return {nullptr, nullptr};
    }
    auto d = registry().drives.find(h->second.path);
    if (d == registry().drives.end()) {
        errno = ENXIO;
        return {nullptr, nullptr};
    }
    return {&h->second, &d->second};
}

void note(MemoryDrive* drive, MemoryEventKind kind, int64_t offset, int64_t requested, int64_t result,
          bool injected) {
    drive->log.push_back(MemoryDriveEvent{kind, offset, requested, result, injected});
}

// A failure at the fault plan's request: logged, errno as the plan set it.
int64_t injected_failure(MemoryDrive* drive, MemoryEventKind kind, int64_t offset, int64_t requested) {
    // Logging may allocate and so disturb errno, which is why it is put back afterwards.
    int saved = errno;
    note(drive, kind, offset, requested, -1, true);
    errno = saved;
    return -1;
}

// For the drive's own refusals, logged as not injected. errno is set last, after the logging; the
// -1 becomes false in the bool calls through their comparison with 0.
int64_t refused(MemoryDrive* drive, MemoryEventKind kind, int64_t offset, int64_t requested, int code) {
    note(drive, kind, offset, requested, -1, false);
    errno = code;
    return -1;
}

// With 512-byte sectors, offset 1024 and count 512 pass, while offset 1000 leaves 488 and fails. A
// count of 0 is aligned.
bool is_aligned(const MemoryDrive& drive, int64_t offset, size_t count) {
    auto unit = static_cast<uint64_t>(drive.sector_size);
    return static_cast<uint64_t>(offset) % unit == 0 && count % unit == 0;
}

// How many of `count` bytes at `offset` lie inside the drive.
size_t bytes_inside(const MemoryDrive& drive, int64_t offset, size_t count) {
    auto end = static_cast<uint64_t>(drive.bytes->size());
    auto at = static_cast<uint64_t>(offset);
    // Must come before the subtraction, which would wrap for an offset past the end. On a
    // 4096-byte drive, 1024 bytes at 3584 give 512.
    if (at >= end) return 0;
    return static_cast<size_t>(std::min<uint64_t>(count, end - at));
}

// A deferred write sits in the drive's cache until a flush: the power-cut
// model keeps the bytes it replaces, to put them back when the power goes.
void note_unflushed(std::vector<uint8_t>* bytes, int64_t at, size_t count) {
    if (!detail::power_cut_armed() || count == 0) return;
    // Has to be copied before the caller overwrites the range, and the range must lie inside the
    // vector.
    std::vector<uint8_t> before(bytes->begin() + at, bytes->begin() + at + static_cast<int64_t>(count));
    detail::note_unflushed_write([bytes, at, before = std::move(before)] {
        std::copy(before.begin(), before.end(), bytes->begin() + at);
    });
}

}  // namespace

void register_memory_drive(const std::string& path, std::vector<uint8_t>* bytes, int sector_size) {
    // Registering a path again starts afresh with an empty log and no lock holder. The fallback to
    // 512 also keeps is_aligned from dividing by zero.
    registry().drives[path] = MemoryDrive{bytes, sector_size > 0 ? sector_size : 512, kInvalidDiskHandle, {}};
}

void unregister_memory_drive(const std::string& path) { registry().drives.erase(path); }

// Returns the live log, not a copy: later calls add to it, and the reference dies when the drive
// is unregistered. An unknown path gives an empty log.
const std::vector<MemoryDriveEvent>& memory_drive_log(const std::string& path) {
    static const std::vector<MemoryDriveEvent> kNone;
    auto d = registry().drives.find(path);
    return d == registry().drives.end() ? kNone : d->second.log;
}

void clear_memory_drive_log(const std::string& path) {
    auto d = registry().drives.find(path);
    if (d != registry().drives.end()) d->second.log.clear();
}

namespace memory_backend {

bool owns_path(const std::string& path) { return registry().drives.count(path) != 0; }

// Stays true after the drive is unregistered, until the handle is closed.
bool owns_handle(DiskHandle handle) { return handle >= kFirstMemoryHandle && registry().handles.count(handle); }

DiskHandle open(const std::string& path, DiskAccess access, FaultAction fault) {
    // Throws for an unregistered path, so owns_path has to be asked first.
    MemoryDrive& drive = registry().drives.at(path);
    if (fault != FaultAction::proceed) return static_cast<DiskHandle>(injected_failure(&drive, MemoryEventKind::open, 0, 0));
    DiskHandle handle = registry().next_handle++;
    registry().handles[handle] = MemoryHandle{path, access, 0};
    note(&drive, MemoryEventKind::open, 0, 0, 0, false);
    return handle;
}

// A single attempt that never waits. The holder may lock again; another handle gets EBUSY.
bool lock(DiskHandle handle, FaultAction fault) {
    Target t = find(handle);
    if (!t.handle) return false;
    if (fault != FaultAction::proceed) return injected_failure(t.drive, MemoryEventKind::lock, 0, 0) == 0;
    if (t.drive->lock_holder != kInvalidDiskHandle && t.drive->lock_holder != handle)
        return refused(t.drive, MemoryEventKind::lock, 0, 0, EBUSY) == 0;
    t.drive->lock_holder = handle;
    note(t.drive, MemoryEventKind::lock, 0, 0, 0, false);
    return true;
}

bool unlock(DiskHandle handle) {
    Target t = find(handle);
    if (!t.handle) return false;
    // A handle that does not hold the lock changes nothing here, yet still succeeds.
    if (t.drive->lock_holder == handle) t.drive->lock_holder = kInvalidDiskHandle;
    return true;
}

int sector_size(DiskHandle handle) {
    Target t = find(handle);
    return t.handle ? t.drive->sector_size : -1;
}

int64_t size(DiskHandle handle) {
    Target t = find(handle);
    return t.handle ? static_cast<int64_t>(t.drive->bytes->size()) : -1;
}

bool seek(DiskHandle handle, int64_t offset, FaultAction fault) {
    Target t = find(handle);
    if (!t.handle) return false;
    if (fault != FaultAction::proceed) return injected_failure(t.drive, MemoryEventKind::seek, offset, 0) == 0;
    if (offset < 0) return refused(t.drive, MemoryEventKind::seek, offset, 0, EINVAL) == 0;
    // An offset past the end is accepted: a read there moves 0 bytes, a nonempty write gets
    // ENOSPC.
    t.handle->position = offset;
    note(t.drive, MemoryEventKind::seek, offset, 0, 0, false);
    return true;
}

int64_t read(DiskHandle handle, void* buffer, size_t count, FaultAction fault) {
    Target t = find(handle);
    if (!t.handle) return -1;
    int64_t at = t.handle->position;
    // Taken before the count is shortened, so the log shows what the caller asked for.
    auto requested = static_cast<int64_t>(count);
    if (fault == FaultAction::fail) return injected_failure(t.drive, MemoryEventKind::read, at, requested);
    if (!buffer) return refused(t.drive, MemoryEventKind::read, at, requested, EFAULT);
    if (t.handle->access == DiskAccess::write_only)
        return refused(t.drive, MemoryEventKind::read, at, requested, EBADF);
    if (!is_aligned(*t.drive, at, count)) return refused(t.drive, MemoryEventKind::read, at, requested, EINVAL);
    if (fault == FaultAction::shorten) count = short_count(count, t.drive->sector_size);
    size_t moved = bytes_inside(*t.drive, at, count);
    if (moved > 0) std::memcpy(buffer, t.drive->bytes->data() + at, moved);
    t.handle->position += static_cast<int64_t>(moved);
    // Runs after the copy and on the caller's buffer, so the drive keeps its true bytes.
    if (fault == FaultAction::corrupt) corrupt_read(buffer, static_cast<int64_t>(moved));
    note(t.drive, MemoryEventKind::read, at, requested, static_cast<int64_t>(moved), fault != FaultAction::proceed);
    return static_cast<int64_t>(moved);
}

int64_t write(DiskHandle handle, const void* buffer, size_t count, FaultAction fault) {
    Target t = find(handle);
    if (!t.handle) return -1;
    int64_t at = t.handle->position;
    auto requested = static_cast<int64_t>(count);
    if (fault == FaultAction::fail) return injected_failure(t.drive, MemoryEventKind::write, at, requested);
    if (!buffer) return refused(t.drive, MemoryEventKind::write, at, requested, EFAULT);
    if (t.handle->access == DiskAccess::read_only)
        return refused(t.drive, MemoryEventKind::write, at, requested, EBADF);
    if (!is_aligned(*t.drive, at, count)) return refused(t.drive, MemoryEventKind::write, at, requested, EINVAL);
    if (fault == FaultAction::shorten) count = short_count(count, t.drive->sector_size);
    size_t moved = bytes_inside(*t.drive, at, count);
    // A block device takes what fits and refuses a write that starts at its end.
    if (moved == 0 && count > 0) return refused(t.drive, MemoryEventKind::write, at, requested, ENOSPC);
    // Comes before the copy, while the old bytes are still there. Handles with other access skip
    // it, so their writes are not undone.
    if (t.handle->access == DiskAccess::read_write_deferred) note_unflushed(t.drive->bytes, at, moved);
    if (moved > 0) std::memcpy(t.drive->bytes->data() + at, buffer, moved);
    t.handle->position += static_cast<int64_t>(moved);
    note(t.drive, MemoryEventKind::write, at, requested, static_cast<int64_t>(moved), fault == FaultAction::shorten);
    return static_cast<int64_t>(moved);
}

bool flush(DiskHandle handle, FaultAction fault) {
    Target t = find(handle);
    if (!t.handle) return false;
    // An injected failure returns before note_flushed, so the deferred writes still count as
    // unflushed.
    if (fault != FaultAction::proceed) return injected_failure(t.drive, MemoryEventKind::flush, 0, 0) == 0;
    detail::note_flushed();
    note(t.drive, MemoryEventKind::flush, 0, 0, 0, false);
    return true;
}

void close(DiskHandle handle) {
    Target t = find(handle);
    // The drive is null if it was unregistered first; the handle is erased all the same.
    if (t.drive && t.drive->lock_holder == handle) t.drive->lock_holder = kInvalidDiskHandle;
    registry().handles.erase(handle);
}

}  // namespace memory_backend
}  // namespace platform
