// Small owners for the ends of a transfer, so that every end opened is closed
// on every way out, and a buffer fit for transfers without the page cache.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "installer/engine_internal.h"
#include "platform/drive_table.h"
#include "platform/files.h"
#include "platform/raw_disk.h"

namespace installer {

// Whether a transfer moved all `count` bytes.  One that moved fewer failed
// all the same; the platform layer has left why in last_error(): the
// system's reason (ENOSPC for a file system that filled part-way through a
// write), or EIO where the system gave none.
bool MovedAll(int64_t moved, size_t count);

// A drive opened and held exclusively.
class LockedDrive {
public:
    LockedDrive() = default;
    ~LockedDrive() { close(); }
    LockedDrive(const LockedDrive&) = delete;
    LockedDrive& operator=(const LockedDrive&) = delete;

    // Empty outcome on success; else why, naming the device by its name.
    Outcome open(const platform::DriveLocation& drive, platform::DiskAccess access);
    void close();
    platform::DiskHandle handle() const { return handle_; }

    // Whole transfers at a position: false unless every byte moved.
    bool read_at(uint64_t offset, void* buffer, size_t count);
    bool write_at(uint64_t offset, const void* buffer, size_t count);
    // The same read in two halves, so that the disk works while the caller
    // does other work (platform::start_read_drive): the drive and the buffer
    // belong to `read` until finish_read.  Either is false when it failed.
    bool start_read_at(uint64_t offset, void* buffer, size_t count, platform::DriveRead& read);
    static bool finish_read(platform::DriveRead& read, size_t count);

private:
    platform::DiskHandle handle_ = platform::kInvalidDiskHandle;
};

// Takes the claim of the iPod's disk for the whole install
// (platform/disk_claim.h) into `claim`, and names it in the session so that
// the patching tool works under it.  Empty outcome when held; else why,
// naming who holds it.
Outcome ClaimDrive(InstallSession& session, const IpodDrive& ipod, platform::DiskClaim& claim);

// A file opened for one transfer and locked: shared while it is read,
// exclusively while it is written.
class LockedFile {
public:
    LockedFile() = default;
    ~LockedFile() { close(); }
    LockedFile(const LockedFile&) = delete;
    LockedFile& operator=(const LockedFile&) = delete;

    bool open(const std::string& path, platform::FileMode mode, bool follow_links = false,
              unsigned permissions = 0600);
    void close();
    // Holds `handle`, an open file, in place of its own.
    void adopt(platform::FileHandle handle) {
        close();
        handle_ = handle;
    }
    platform::FileHandle handle() const { return handle_; }

    bool read_at(uint64_t offset, void* buffer, size_t count);
    bool write_at(uint64_t offset, const void* buffer, size_t count);
    // Writes all of it at the present position.
    bool write_all(const void* buffer, size_t count);

private:
    platform::FileHandle handle_ = platform::kInvalidFileHandle;
};

// Memory aligned for transfers that bypass the page cache (which want the
// buffer on a sector, or page, boundary), given back when it goes.
class TransferBuffer {
public:
    explicit TransferBuffer(size_t size)
        : size_(size),
          data_(static_cast<uint8_t*>(::operator new(round_up(size), std::align_val_t{kAlignment}, std::nothrow))) {}
    ~TransferBuffer() { ::operator delete(data_, std::align_val_t{kAlignment}); }
    TransferBuffer(const TransferBuffer&) = delete;
    TransferBuffer& operator=(const TransferBuffer&) = delete;

    uint8_t* data() { return data_; }
    const uint8_t* data() const { return data_; }
    size_t size() const { return size_; }
    explicit operator bool() const { return data_ != nullptr; }

private:
    static constexpr size_t kAlignment = 4096;
    static size_t round_up(size_t size) { return (size + kAlignment - 1) / kAlignment * kAlignment; }
    size_t size_;
    uint8_t* data_;
};

// The first byte at which two spans of `count` bytes differ, or `count`.
// memcmp says whether they differ many times faster than a loop over the
// bytes (tens of megabytes are compared after each install); the loop only
// finds where.
inline size_t first_difference(const uint8_t* a, const uint8_t* b, size_t count) {
    if (count == 0 || std::memcmp(a, b, count) == 0) return count;
    return static_cast<size_t>(std::mismatch(a, a + count, b).first - a);
}

// Little-endian fields of on-disk structures.
inline uint32_t le32_at(const uint8_t* bytes, size_t offset) {
    return uint32_t{bytes[offset]} | uint32_t{bytes[offset + 1]} << 8 | uint32_t{bytes[offset + 2]} << 16 |
           uint32_t{bytes[offset + 3]} << 24;
}
inline uint16_t le16_at(const uint8_t* bytes, size_t offset) {
    return static_cast<uint16_t>(bytes[offset] | bytes[offset + 1] << 8);
}

}  // namespace installer
