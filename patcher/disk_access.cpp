// The disk layer under the device record: the run's transfer buffer,
// opening the drive with an exclusive lock, positioning, whole-sector
// transfers, and the one routine that prints the system's error texts.  It
// calls only the platform layer, so the logic above it runs on a disk image
// just as well.
#include "patcher/disk_access.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <optional>
#include <string>

#include "platform/disk_users.h"
#include "platform/process_info.h"

namespace {

// Positions are handed to a signed 32-bit seek, as the Windows call takes them.
constexpr int64_t kLargestSeek = std::numeric_limits<int32_t>::max();

// A sector must be a power of two (every alignment mask relies on it), from
// 512 to 4096 bytes: what disks have.
bool is_usable_sector_size(int size) { return platform::is_valid_sector_size(size); }

// A refused permission: without the rights to open disks that is the likely
// reason; with them, the system's own reason is all there is to say.
std::string permission_detail(int reason) {
    if (!platform::running_with_disk_rights())
        return std::string(": skarpel needs to run as ") + platform::kDiskRightsHolder + " to open disks";
    return ": " + platform::error_words(reason);
}

// Why a drive could not be opened, in words the system's text lacks.
std::string open_failure_detail(const platform::DriveLocation& drive, int reason) {
    if (drive.refusal == EINVAL) return ": its sector size (after \"@\") must be a power of two from 512 to 4096";
    switch (reason) {
        case ENAMETOOLONG: return ": the name is too long";
        case platform::kNotADiskError: return ": it is neither a disk nor a disk image file";
        case EBADF: return ": no disk is open under that descriptor for this use";
        case EACCES:
        case EPERM: return permission_detail(reason);
        default: return "";
    }
}

// The open step's report: the disk layer's line with the system's text, then
// which disk it was (the name, and the path when it differs).
void report_open_failure(const platform::DriveLocation& drive) {
    int reason = platform::last_error();
    print_error(" Error opening disk: ");
    std::string which = drive.name;
    if (!drive.path.empty() && drive.path != drive.name) which += " (" + drive.path + ")";
    std::fprintf(stderr, "[ERR]  Could not open %s%s\n", which.c_str(), open_failure_detail(drive, reason).c_str());
    errno = reason;
}

// True when [buf, buf + nbytes) starts inside the transfer buffer but runs
// past its end.  Such a transfer would touch memory beyond the buffer, so it
// is refused.
bool runs_past_sector_buffer(const ipod_disk* disk, const void* buf, int64_t nbytes) {
    if (!disk->sector_buffer() || !buf) return false;
    auto start = reinterpret_cast<uintptr_t>(disk->sector_buffer());
    auto at = reinterpret_cast<uintptr_t>(buf);
    if (at < start || at >= start + BUFFER_SIZE) return false;
    return static_cast<uint64_t>(nbytes) > start + BUFFER_SIZE - at;
}

// A byte count the transfer can take: not negative, within what the result
// (a 32-bit count) can report, and never past the transfer buffer.
bool is_valid_transfer(const ipod_disk* disk, const void* buf, int64_t nbytes) {
    return nbytes >= 0 && nbytes <= std::numeric_limits<int32_t>::max() &&
           !runs_past_sector_buffer(disk, buf, nbytes);
}

// Releases a handle after a failed step, keeping the reason of the failure
// for whoever reports it later.
void release_handle(ipod_disk* disk) {
    int saved = errno;
    platform::close_drive(disk->handle);
    disk->handle = platform::kInvalidDiskHandle;
    errno = saved;
}

// A refused lock or claim: the disk layer's line with the system's reason,
// then, for a disk in use, what holds it and what the user can do about it
// (`find_users` is asked only then).  The reason stays the failure's: the
// lookup's own calls must not replace it.
template <class FindUsers>
void report_lock_failure(FindUsers find_users) {
    const int reason = platform::last_error();
    print_error(" Error locking disk: ");
    if (reason == EBUSY) {
        const platform::DiskUsers users = find_users();
        for (const std::string& sentence : platform::describe_disk_users(users))
            std::fprintf(stderr, "[ERR]  %s.\n", sentence.c_str());
    }
    errno = reason;
}

void report_lock_failure(const platform::DriveLocation& drive) {
    report_lock_failure([&] { return platform::find_disk_users(drive); });
}

// Opens the drive and takes its lock; on failure, unless silent, reports
// which step failed.
int open_locked(ipod_disk* disk, platform::DiskAccess access, bool silent) {
    disk->handle = platform::open_drive(disk->drive, access);
    if (disk->handle == platform::kInvalidDiskHandle) {
        if (!silent) report_open_failure(disk->drive);
        return -1;
    }
    if (!lock_volume(disk->handle)) {
        if (!silent) report_lock_failure(disk->drive);
        release_handle(disk);
        return -1;
    }
    return 0;
}

// One transfer between the buffer and the disk at `position`, with the
// tool's line for a failed seek, a failed transfer and a short one.
int transfer_at(ipod_disk* disk, uint64_t position, uint64_t buffer_offset, uint64_t count, bool writing) {
    if (ipod_seek(disk, static_cast<int64_t>(position)) < 0) {
        report_seek_failed();
        return -1;
    }
    int wanted = static_cast<int>(count);
    unsigned char* at = disk->sector_buffer() + buffer_offset;
    int moved = writing ? ipod_write(disk, at, wanted) : ipod_read(disk, at, wanted);
    if (moved < 0) {
        std::perror(writing ? "[ERR]  Write failed\n" : "[ERR]  Read failed\n");
        return -1;
    }
    if (moved < wanted) {
        if (writing)
            report_short_write(wanted, moved);
        else
            report_short_read(wanted, moved);
        return -1;
    }
    return 0;
}

}  // namespace

TransferBuffer& TransferBuffer::operator=(TransferBuffer&& other) noexcept {
    if (this != &other) {
        release();
        data_ = other.data_;
        size_ = other.size_;
        other.data_ = nullptr;
        other.size_ = 0;
    }
    return *this;
}

bool TransferBuffer::allocate(size_t size) {
    release();
    data_ = size > 0 ? static_cast<unsigned char*>(platform::allocate_transfer_buffer(size)) : nullptr;
    if (!data_) {
        if (size == 0) errno = EINVAL;
        return false;
    }
    size_ = size;
    return true;
}

void TransferBuffer::release() {
    platform::release_transfer_buffer(data_, size_);
    data_ = nullptr;
    size_ = 0;
}

void report_seek_failed() { std::fprintf(stderr, "[ERR]  Seek failed\n"); }

void report_short_read(int wanted, int got) {
    std::fprintf(stderr, "[ERR]  Short read - requested %d bytes, received %d\n", wanted, got);
}

void report_short_write(int wanted, int put) {
    std::fprintf(stderr, "[ERR]  Short write - requested %d bytes, received %d\n", wanted, put);
}

void print_read_error() { print_error(" Error reading from disk: "); }

void print_error(const char* prefix) {
    // Fetch the code first: printing may disturb it.
    std::string text = platform::error_text(platform::last_error());
    std::fputs(prefix, stdout);
    std::fputs(text.c_str(), stdout);
    std::fflush(stdout);
}

int lock_volume(platform::DiskHandle handle) { return platform::lock_drive(handle) ? 1 : 0; }

int unlock_volume(platform::DiskHandle handle) { return platform::unlock_drive(handle) ? 1 : 0; }

int ipod_alloc_buffer(ipod_disk* disk) {
    if (disk->buffer.allocate(BUFFER_SIZE)) return 0;
    print_error(" Error allocating a buffer: ");
    return -1;
}

void disk_set_drive(ipod_disk* disk, const platform::DriveLocation& drive) {
    disk->drive = drive;
    if (drive.name.size() >= DISK_NAME_SIZE) disk->drive.refusal = ENAMETOOLONG;
}

void disk_set_drive_name(ipod_disk* disk, const std::string& name) {
    // A name too long to keep is refused before it is looked up.
    std::optional<platform::DriveLocation> found;
    if (name.size() < DISK_NAME_SIZE) found = platform::resolve_drive(name);
    platform::DriveLocation drive = found ? *found : platform::DriveLocation{};
    drive.name = name;
    if (!found) drive.refusal = name.size() < DISK_NAME_SIZE ? ENOENT : ENAMETOOLONG;
    disk_set_drive(disk, drive);
}

void disk_set_argument(ipod_disk* disk, const std::string& text) {
    if (text.size() >= DISK_NAME_SIZE) return disk_set_drive_name(disk, text);
    disk_set_drive(disk, platform::drive_from_argument(text));
}

int ipod_open(ipod_disk* disk, int silent) {
    if (open_locked(disk, platform::DiskAccess::read_only, silent != 0) < 0) return -1;
    int size = platform::drive_sector_size(disk->handle);
    if (size >= 0 && !is_usable_sector_size(size)) {
        errno = EINVAL;
        size = -1;
    }
    if (size < 0) {
        if (!silent) print_error(" Error reading disk geometry: ");
        release_handle(disk);
        return -1;
    }
    disk->sector_size = size;
    return 0;
}

int ipod_claim(ipod_disk* disk, platform::DiskClaim* claim) {
    std::optional<platform::DiskProgram> holder;
    *claim = platform::claim_drive(disk->drive, &holder);
    if (claim->held()) return 0;
    report_lock_failure([&] {
        platform::DiskUsers users;
        if (holder) users.programs.push_back(*holder);
        return users;
    });
    return -1;
}

int ipod_reopen_rw(ipod_disk* disk) {
    if (disk->handle != platform::kInvalidDiskHandle) {
        unlock_volume(disk->handle);
        platform::close_drive(disk->handle);
    }
    return open_locked(disk, platform::DiskAccess::read_write, false);
}

int ipod_close(ipod_disk* disk) {
    if (disk->handle != platform::kInvalidDiskHandle) {
        unlock_volume(disk->handle);
        platform::close_drive(disk->handle);
    }
    disk->handle = platform::kInvalidDiskHandle;
    return 0;
}

int ipod_seek(ipod_disk* disk, int64_t offset) {
    // Refused here rather than wrapped: a position from 2 GiB on cannot be
    // expressed by the 32-bit seek, and a wrapped one would pick a wrong place.
    if (offset < 0 || offset > kLargestSeek) {
        errno = offset < 0 ? EINVAL : EOVERFLOW;
        print_error(" Seek error ");
        return -1;
    }
    if (!platform::seek_drive(disk->handle, offset)) {
        print_error(" Seek error ");
        return -1;
    }
    return 0;
}

int ipod_read(ipod_disk* disk, void* buf, int64_t nbytes) {
    int64_t got = -1;
    if (is_valid_transfer(disk, buf, nbytes))
        got = platform::read_drive(disk->handle, buf, static_cast<size_t>(nbytes));
    else
        errno = EINVAL;
    if (got < 0) {
        print_read_error();
        return -1;
    }
    return static_cast<int>(got);
}

int ipod_write(ipod_disk* disk, const void* buf, int64_t nbytes) {
    int64_t put = -1;
    if (is_valid_transfer(disk, buf, nbytes))
        put = platform::write_drive(disk->handle, buf, static_cast<size_t>(nbytes));
    else
        errno = EINVAL;
    if (put < 0) {
        print_error(" Error writing to disk: ");
        return -1;
    }
    return static_cast<int>(put);
}

int read_at(ipod_disk* disk, uint64_t position, uint64_t count) { return read_at_buffer(disk, position, 0, count); }

int write_at(ipod_disk* disk, uint64_t position, uint64_t count) { return write_at_buffer(disk, position, 0, count); }

int read_at_buffer(ipod_disk* disk, uint64_t position, uint64_t buffer_offset, uint64_t count) {
    return transfer_at(disk, position, buffer_offset, count, false);
}

int write_at_buffer(ipod_disk* disk, uint64_t position, uint64_t buffer_offset, uint64_t count) {
    return transfer_at(disk, position, buffer_offset, count, true);
}
