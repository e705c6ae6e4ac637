// The disk of one skarpel run: the drive it names, resolved once where its
// name entered; the handle and the lock on it; its sector size; and the run's
// one transfer buffer, through which every transfer of the tool goes.  Only
// the platform layer lies under it, so the logic above runs on a disk image
// file just as well.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/disk_claim.h"
#include "platform/drive_table.h"
#include "platform/raw_disk.h"

inline constexpr uint32_t BUFFER_SIZE = 0x800000;  // the one transfer buffer, 8 MiB
// A drive name that does not fit this many bytes (its terminator included)
// is refused, never shortened.
inline constexpr size_t DISK_NAME_SIZE = 4096;

// Zero-filled, page-aligned memory for unbuffered transfers, given back when
// its owner ends.
class TransferBuffer {
public:
    TransferBuffer() = default;
    ~TransferBuffer() { release(); }
    TransferBuffer(TransferBuffer&& other) noexcept : data_(other.data_), size_(other.size_) {
        other.data_ = nullptr;
        other.size_ = 0;
    }
    TransferBuffer& operator=(TransferBuffer&& other) noexcept;
    TransferBuffer(const TransferBuffer&) = delete;
    TransferBuffer& operator=(const TransferBuffer&) = delete;

    // False, with the system's reason in platform::last_error(), when no
    // memory is had; any earlier memory is given back first.
    bool allocate(size_t size);
    unsigned char* data() const { return data_; }
    size_t size() const { return size_; }

private:
    void release();
    unsigned char* data_ = nullptr;
    size_t size_ = 0;
};

struct ipod_disk {
    // Set once, where the drive's name entered the run (disk_set_drive,
    // disk_set_argument); every open, claim and lookup uses it.
    platform::DriveLocation drive;
    platform::DiskHandle handle = platform::kInvalidDiskHandle;
    int sector_size = 0;
    // The run's 8 MiB buffer, made once at start (ipod_alloc_buffer).
    TransferBuffer buffer;

    unsigned char* sector_buffer() const { return buffer.data(); }
    // What messages call the disk.
    const char* name() const { return drive.name.c_str(); }
};

// Makes the run's transfer buffer; -1 after " Error allocating a buffer: "
// and the system's text.
int ipod_alloc_buffer(ipod_disk* disk);

// Makes `drive` the disk's drive.  A name that does not fit DISK_NAME_SIZE is
// refused (every open then fails with ENAMETOOLONG).
void disk_set_drive(ipod_disk* disk, const platform::DriveLocation& drive);
// Resolves a drive's name (a Windows-style name or a path) into the disk.
void disk_set_drive_name(ipod_disk* disk, const std::string& name);
// The drive a command line's DISKNO names (platform::drive_from_argument).
void disk_set_argument(ipod_disk* disk, const std::string& text);

int ipod_open(ipod_disk* disk, int silent);
// Takes the disk's claim for the whole run of a writing action
// (platform/disk_claim.h): 0 when held, else -1 after saying who holds it.
int ipod_claim(ipod_disk* disk, platform::DiskClaim* claim);
int ipod_reopen_rw(ipod_disk* disk);
int ipod_close(ipod_disk* disk);
int ipod_seek(ipod_disk* disk, int64_t offset);
int ipod_read(ipod_disk* disk, void* buf, int64_t nbytes);
int ipod_write(ipod_disk* disk, const void* buf, int64_t nbytes);
int lock_volume(platform::DiskHandle handle);
int unlock_volume(platform::DiskHandle handle);
void print_error(const char* prefix);

// The tool's lines for a failed seek and for a transfer that moved fewer
// bytes than asked, and the disk layer's for a read that failed.
void report_seek_failed();
void report_short_read(int wanted, int got);
void report_short_write(int wanted, int put);
void print_read_error();

// Seeks to a disk position and reads count bytes into, or writes them from,
// the transfer buffer.  A failed seek, a failed transfer and a short one each
// print the tool's line for it and return -1.
int read_at(ipod_disk* disk, uint64_t position, uint64_t count);
int write_at(ipod_disk* disk, uint64_t position, uint64_t count);
// The same from `buffer_offset` bytes into the transfer buffer.
int read_at_buffer(ipod_disk* disk, uint64_t position, uint64_t buffer_offset, uint64_t count);
int write_at_buffer(ipod_disk* disk, uint64_t position, uint64_t buffer_offset, uint64_t count);
