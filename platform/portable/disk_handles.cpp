// raw_disk.h's handles: each stands for one open DiskDevice (disk_device.h).
#include <cerrno>
#include <map>
#include <memory>
#include <string>
#include <system_error>
#include <utility>

#include "platform/disk_device.h"
#include "platform/drive_table.h"
#include "platform/portable/transfer_reason.h"
#include "platform/raw_disk.h"

namespace platform {
namespace {

// Never destroyed: a disk still open when the process ends stays as it is
// (the system lets go of it), and exit handlers may still use the table.
std::map<DiskHandle, std::unique_ptr<DiskDevice>>& open_devices() {
    static auto* devices = new std::map<DiskHandle, std::unique_ptr<DiskDevice>>;
    return *devices;
}

// Puts an opened device in the table under its own number. A null device gives the invalid handle
// and leaves the table alone.
DiskHandle keep(std::unique_ptr<DiskDevice> device) {
    if (!device) return kInvalidDiskHandle;
    // The number is taken before the move, which leaves device null.
    const DiskHandle handle = device->number();
    open_devices()[handle] = std::move(device);
    return handle;
}

// The open, with why it failed for a caller who asks.
DiskHandle open_with_refusal(const DriveLocation* drive, DiskAccess access, DriveRefusal* refusal) {
    std::string service_words;
    const DiskHandle handle = keep(disk_opener().open(drive, access, &service_words));
    // errno still has to be the opener's here, so put no call that could change it between the
    // open and this line.
    if (handle == kInvalidDiskHandle && refusal) *refusal = DriveRefusal{errno, std::move(service_words)};
    return handle;
}

}  // namespace

// The lookup behind the calls below. An unknown handle gives null with errno EBADF, which those
// calls pass on as their own failure. The table keeps ownership: the pointer is good until
// close_drive().
DiskDevice* disk_device(DiskHandle handle) {
    auto it = open_devices().find(handle);
    if (it == open_devices().end()) {
        errno = EBADF;
        return nullptr;
    }
    return it->second.get();
}

DiskHandle open_drive(const std::string& name, DiskAccess access, DriveRefusal* refusal) {
    auto location = resolve_drive(name);
    // A name that resolves to nothing goes to the opener as null, so this failure is reported the
    // same way as a failed open.
    return open_with_refusal(location ? &*location : nullptr, access, refusal);
}

DiskHandle open_drive(const DriveLocation& drive, DiskAccess access, DriveRefusal* refusal) {
    return open_with_refusal(&drive, access, refusal);
}

DriveKind drive_kind(const DriveLocation& drive) { return disk_opener().kind(drive); }

bool lock_drive(DiskHandle handle, DriveRefusal* refusal) {
    DiskDevice* device = disk_device(handle);
    std::string service_words;
    if (device && device->lock(&service_words)) return true;
    // For an unknown handle the refusal carries EBADF from disk_device() and no service words.
    if (refusal) *refusal = DriveRefusal{errno, std::move(service_words)};
    return false;
}

bool unlock_drive(DiskHandle handle) {
    DiskDevice* device = disk_device(handle);
    return device && device->unlock();
}

int drive_sector_size(DiskHandle handle) {
    DiskDevice* device = disk_device(handle);
    return device ? device->sector_size() : -1;
}

int64_t drive_size(DiskHandle handle) {
    DiskDevice* device = disk_device(handle);
    return device ? device->size() : -1;
}

bool seek_drive(DiskHandle handle, int64_t offset) {
    DiskDevice* device = disk_device(handle);
    return device && device->seek(offset);
}

int64_t read_drive(DiskHandle handle, void* buffer, size_t count) {
    DiskDevice* device = disk_device(handle);
    if (!device) return -1;
    return detail::transfer_with_reason(count, [&] { return device->read(buffer, count); });
}

int64_t write_drive(DiskHandle handle, const void* buffer, size_t count) {
    DiskDevice* device = disk_device(handle);
    if (!device) return -1;
    return detail::transfer_with_reason(count, [&] { return device->write(buffer, count); });
}

void DriveRead::run(std::function<int64_t()> transfer) {
    // One DriveRead holds one transfer at a time, so the one before is drained first.
    drain();
    auto measured = [transfer = std::move(transfer)] {
        // errno belongs to its thread, so the transfer's value travels back inside Result.
        // Clearing it first makes zero mean that no error was set.
        errno = 0;
        Result result;
        result.moved = transfer();
        result.error = errno;
        return result;
    };
    try {
        // launch::async insists on a second thread, and std::async throws when there is none. It
        // gets a copy of measured, which leaves the original fit to call in the catch.
        pending_ = std::async(std::launch::async, measured);
    } catch (const std::system_error&) {
        here_ = measured();  // no second thread to be had: read here
        ran_here_ = true;
    }
}

// Hands out a result once: get() empties the future, and ran_here_ is reset. Another wait()
// without a new run() returns -1 with EINVAL.
int64_t DriveRead::wait() {
    Result result;
    if (pending_.valid())
        result = pending_.get();
    else if (ran_here_)
        result = std::exchange(here_, Result());
    else {
        errno = EINVAL;
        return -1;
    }
    ran_here_ = false;
    errno = result.error;
    return result.moved;
}

bool start_read_drive(DiskHandle handle, int64_t offset, void* buffer, size_t count, DriveRead& read) {
    // Drained before the seek, so that an earlier read on the same device does not mix with the
    // new position.
    read.drain();
    DiskDevice* device = disk_device(handle);
    if (!device || !device->seek(offset)) return false;
    // begin_read() is called on the caller's thread, right after the seek. Only the function it
    // returns is handed to run().
    std::function<int64_t()> transfer = device->begin_read(buffer, count);
    read.run([count, transfer = std::move(transfer)] { return detail::transfer_with_reason(count, transfer); });
    return true;
}

int64_t finish_read_drive(DriveRead& read) {
    // wait() overwrites errno even on success, so the caller's value is saved first.
    const int before = errno;
    const int64_t moved = read.wait();
    if (errno == 0) errno = before;  // a whole transfer leaves errno as it was, as read_drive does
    return moved;
}

bool flush_drive(DiskHandle handle) {
    DiskDevice* device = disk_device(handle);
    return device && device->flush();
}

// Erasing the entry destroys the DiskDevice. A handle that is not in the table is ignored.
void close_drive(DiskHandle handle) { open_devices().erase(handle); }

}  // namespace platform
