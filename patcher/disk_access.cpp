// The disk layer under the device record: one transfer buffer, opening the
// drive with an exclusive lock, positioning, whole-sector transfers, and the
// one routine that prints the system's error texts.  It calls only the
// platform layer, so the logic above it runs on a disk image just as well.
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <optional>
#include <string>

#include "patcher/ipod_device.h"
#include "platform/disk_users.h"
#include "platform/process_info.h"

unsigned char* sector_buffer = nullptr;
int verbose = 0;

namespace {

// Positions are handed to a signed 32-bit seek, as the Windows call takes them.
constexpr int64_t kLargestSeek = std::numeric_limits<int32_t>::max();

// A sector must be a power of two (every alignment mask relies on it), from
// 512 to 4096 bytes: what disks have.
bool is_usable_sector_size(int size) { return platform::is_valid_sector_size(size); }

// The drive behind disk_name.  One set where its name entered is used as it
// is while disk_name still names it; a record whose caller only wrote
// disk_name is resolved at each open (`opening`), and its reopen uses that.
const platform::DriveLocation& current_drive(ipod_device* ipod, bool opening) {
    bool named_still = ipod->drive_resolved_from == ipod->disk_name;
    bool usable = named_still && (ipod->drive_set || (!opening && ipod->drive_resolved));
    if (!usable) {
        ipod_set_drive_name(ipod, ipod->disk_name);
        ipod->drive_set = false;
    }
    return ipod->drive;
}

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

// True when [buf, buf + nbytes) starts inside sector_buffer but runs past its
// end.  Such a transfer would touch memory beyond the buffer, so it is refused.
bool runs_past_sector_buffer(const void* buf, int64_t nbytes) {
    if (!sector_buffer || !buf) return false;
    auto start = reinterpret_cast<uintptr_t>(sector_buffer);
    auto at = reinterpret_cast<uintptr_t>(buf);
    if (at < start || at >= start + BUFFER_SIZE) return false;
    return static_cast<uint64_t>(nbytes) > start + BUFFER_SIZE - at;
}

// A byte count the transfer can take: not negative, within what the result
// (a 32-bit count) can report, and never past the transfer buffer.
bool is_valid_transfer(const void* buf, int64_t nbytes) {
    return nbytes >= 0 && nbytes <= std::numeric_limits<int32_t>::max() &&
           !runs_past_sector_buffer(buf, nbytes);
}

// Releases a handle after a failed step, keeping the reason of the failure
// for whoever reports it later.
void release_handle(ipod_device* ipod) {
    int saved = errno;
    platform::close_drive(ipod->handle);
    ipod->handle = platform::kInvalidDiskHandle;
    errno = saved;
}

// After a refused lock: what holds the disk, and what the user can do about
// it.  Printed behind the disk layer's own line, which stays as it is.
void report_disk_users(const platform::DriveLocation& drive) {
    for (const std::string& sentence : platform::describe_disk_users(platform::find_disk_users(drive)))
        std::fprintf(stderr, "[ERR]  %s.\n", sentence.c_str());
}

// The lock step's report: the system's reason, and for a disk in use, who uses it.
void report_lock_failure(const platform::DriveLocation& drive) {
    int reason = platform::last_error();
    print_error(" Error locking disk: ");
    if (reason == EBUSY) report_disk_users(drive);
    errno = reason;  // the lookup's own calls must not replace the reason
}

}  // namespace

void print_error(const char* prefix) {
    // Fetch the code first: printing may disturb it.
    std::string text = platform::error_text(platform::last_error());
    std::fputs(prefix, stdout);
    std::fputs(text.c_str(), stdout);
    std::fflush(stdout);
}

int lock_volume(platform::DiskHandle handle) { return platform::lock_drive(handle) ? 1 : 0; }

int unlock_volume(platform::DiskHandle handle) { return platform::unlock_drive(handle) ? 1 : 0; }

int ipod_alloc_buffer(unsigned char** slot, int bufsize) {
    *slot = bufsize > 0 ? static_cast<unsigned char*>(platform::allocate_transfer_buffer(bufsize)) : nullptr;
    if (!*slot) {
        if (bufsize <= 0) errno = EINVAL;
        print_error(" Error allocating a buffer: ");
        return -1;
    }
    return 0;
}

void ipod_set_drive(ipod_device* ipod, const platform::DriveLocation& drive) {
    ipod->drive = drive;
    if (drive.name.size() < sizeof(ipod->disk_name)) {
        std::snprintf(ipod->disk_name, sizeof(ipod->disk_name), "%s", drive.name.c_str());
    } else {
        ipod->disk_name[0] = '\0';
        ipod->drive.refusal = ENAMETOOLONG;
    }
    ipod->drive_set = true;
    ipod->drive_resolved = true;
    ipod->drive_resolved_from = ipod->disk_name;
}

void ipod_set_drive_name(ipod_device* ipod, const std::string& name) {
    // A name too long for disk_name is refused before it is looked up.
    std::optional<platform::DriveLocation> found;
    if (name.size() < sizeof(ipod->disk_name)) found = platform::resolve_drive(name);
    platform::DriveLocation drive = found ? *found : platform::DriveLocation{};
    drive.name = name;
    if (!found) drive.refusal = name.size() < sizeof(ipod->disk_name) ? ENOENT : ENAMETOOLONG;
    ipod_set_drive(ipod, drive);
}

int ipod_open(ipod_device* ipod, int silent) {
    const platform::DriveLocation& drive = current_drive(ipod, true);
    ipod->handle = platform::open_drive(drive, platform::DiskAccess::read_only);
    if (ipod->handle == platform::kInvalidDiskHandle) {
        if (!silent) report_open_failure(drive);
        return -1;
    }
    if (!lock_volume(ipod->handle)) {
        if (!silent) report_lock_failure(drive);
        release_handle(ipod);
        return -1;
    }
    int size = platform::drive_sector_size(ipod->handle);
    if (size >= 0 && !is_usable_sector_size(size)) {
        errno = EINVAL;
        size = -1;
    }
    if (size < 0) {
        if (!silent) print_error(" Error reading disk geometry: ");
        release_handle(ipod);
        return -1;
    }
    ipod->sector_size = size;
    return 0;
}

int ipod_claim(ipod_device* ipod, platform::DiskClaim* claim) {
    const platform::DriveLocation& drive = current_drive(ipod, true);
    std::optional<platform::DiskProgram> holder;
    *claim = platform::claim_drive(drive, &holder);
    if (claim->held()) return 0;
    const int reason = platform::last_error();
    print_error(" Error locking disk: ");
    if (reason == EBUSY) {
        platform::DiskUsers users;
        if (holder) users.programs.push_back(*holder);
        for (const std::string& sentence : platform::describe_disk_users(users))
            std::fprintf(stderr, "[ERR]  %s.\n", sentence.c_str());
    }
    errno = reason;
    return -1;
}

int ipod_reopen_rw(ipod_device* ipod) {
    if (ipod->handle != platform::kInvalidDiskHandle) {
        unlock_volume(ipod->handle);
        platform::close_drive(ipod->handle);
    }
    const platform::DriveLocation& drive = current_drive(ipod, false);
    ipod->handle = platform::open_drive(drive, platform::DiskAccess::read_write);
    if (ipod->handle == platform::kInvalidDiskHandle) {
        report_open_failure(drive);
        return -1;
    }
    if (!lock_volume(ipod->handle)) {
        report_lock_failure(drive);
        release_handle(ipod);
        return -1;
    }
    return 0;
}

int ipod_close(ipod_device* ipod) {
    if (ipod->handle != platform::kInvalidDiskHandle) {
        unlock_volume(ipod->handle);
        platform::close_drive(ipod->handle);
    }
    ipod->handle = platform::kInvalidDiskHandle;
    return 0;
}

int ipod_seek(ipod_device* ipod, int64_t offset) {
    // Refused here rather than wrapped: a position from 2 GiB on cannot be
    // expressed by the 32-bit seek, and a wrapped one would pick a wrong place.
    if (offset < 0 || offset > kLargestSeek) {
        errno = offset < 0 ? EINVAL : EOVERFLOW;
        print_error(" Seek error ");
        return -1;
    }
    if (!platform::seek_drive(ipod->handle, offset)) {
        print_error(" Seek error ");
        return -1;
    }
    return 0;
}

int ipod_read(ipod_device* ipod, void* buf, int64_t nbytes) {
    if (!is_valid_transfer(buf, nbytes)) {
        errno = EINVAL;
        print_error(" Error reading from disk: ");
        return -1;
    }
    int64_t got = platform::read_drive(ipod->handle, buf, static_cast<size_t>(nbytes));
    if (got < 0) {
        print_error(" Error reading from disk: ");
        return -1;
    }
    return static_cast<int>(got);
}

int ipod_write(ipod_device* ipod, const void* buf, int64_t nbytes) {
    if (!is_valid_transfer(buf, nbytes)) {
        errno = EINVAL;
        print_error(" Error writing to disk: ");
        return -1;
    }
    int64_t put = platform::write_drive(ipod->handle, buf, static_cast<size_t>(nbytes));
    if (put < 0) {
        print_error(" Error writing to disk: ");
        return -1;
    }
    return static_cast<int>(put);
}
