// The claim on a disk on Linux: a Unix socket bound to a name in the
// abstract namespace made from the disk's identity, and listening.
//
// The kernel lets one socket at a time hold a name there, and drops the
// name with the socket's last descriptor: the claim ends with its process,
// whatever way it ends, and leaves nothing in any file system (no file to
// create over another user's, nothing stale to clean up).  Each process asks
// for its own socket, so two processes that share one open disk cannot both
// hold it.  A refused process connects to the holder's socket and asks the
// kernel who listens there (SO_PEERCRED), which names the holder even when it
// runs as another user (the credentials of the last process that called
// listen on it, which a program that takes the claim over does).  The abstract namespace belongs to the network
// namespace: programs in different network namespaces do not see each
// other's claims (each transfer's own lock still keeps them apart).
#include "platform/disk_claim.h"

#include <fcntl.h>
#include <linux/loop.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/linux/sysfs_reading.h"

namespace platform {
namespace {

constexpr char kNamePrefix[] = "quorbel-disk-claim/";

std::string device_text(char kind, dev_t device) {
    return std::string(1, kind) + std::to_string(major(device)) + ":" + std::to_string(minor(device));
}

std::string file_key(dev_t device, ino_t inode) {
    return device_text('f', device) + ":" + std::to_string(static_cast<unsigned long long>(inode));
}

std::string sysfs_folder(dev_t device) {
    return "/sys/dev/block/" + std::to_string(major(device)) + ":" + std::to_string(minor(device));
}

// The whole disk a partition belongs to; the device itself when it is none.
dev_t whole_disk_of(dev_t device) {
    const std::string folder = sysfs_folder(device);
    if (!sysfs::exists(folder + "/partition")) return device;
    const dev_t parent = sysfs::device_number(sysfs::first_line(folder + "/../dev"));
    return parent != 0 ? parent : device;
}

// The file behind a loop device, as the kernel records it; nothing for a
// loop device without one or any other device.  Asked of an open descriptor
// where there is one (exact even when the file was renamed), else of the
// device's record in sysfs.
std::optional<std::string> loop_backing_key(dev_t whole, int descriptor, const std::string& path) {
    if (!sysfs::exists(sysfs_folder(whole) + "/loop")) return std::nullopt;
    int fd = descriptor;
    if (fd < 0) fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    loop_info64 info {};
    const bool asked = fd >= 0 && ::ioctl(fd, LOOP_GET_STATUS64, &info) == 0;
    if (fd >= 0 && fd != descriptor) ::close(fd);
    if (asked) return file_key(static_cast<dev_t>(info.lo_device), static_cast<ino_t>(info.lo_inode));
    std::string backing = sysfs::first_line(sysfs_folder(whole) + "/loop/backing_file");
    struct stat file {};
    if (!backing.empty() && ::stat(backing.c_str(), &file) == 0 && S_ISREG(file.st_mode))
        return file_key(file.st_dev, file.st_ino);
    return std::nullopt;
}

// A short fixed-length text for a name of any length (FNV-1a, 64 bits).
std::string name_digest(const std::string& text) {
    uint64_t hash = 14695981039346656037ull;
    for (unsigned char c : text) hash = (hash ^ c) * 1099511628211ull;
    char digits[17];
    std::snprintf(digits, sizeof digits, "%016llx", static_cast<unsigned long long>(hash));
    return digits;
}

// The socket address of a key's claim, and its length.
socklen_t claim_address(const std::string& key, sockaddr_un* address) {
    *address = sockaddr_un{};
    address->sun_family = AF_UNIX;
    const std::string name = kNamePrefix + key;
    // The first byte stays zero: a name in the abstract namespace.
    const size_t length = std::min(name.size(), sizeof(address->sun_path) - 1);
    std::memcpy(address->sun_path + 1, name.data(), length);
    return static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + length);
}

// Who listens on a key's claim: the process that took it.
std::optional<DiskProgram> claim_holder(const sockaddr_un& address, socklen_t length) {
    const int probe = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (probe < 0) return std::nullopt;
    std::optional<DiskProgram> holder;
    ucred credentials {};
    socklen_t size = sizeof credentials;
    if (::connect(probe, reinterpret_cast<const sockaddr*>(&address), length) == 0 &&
        ::getsockopt(probe, SOL_SOCKET, SO_PEERCRED, &credentials, &size) == 0 && credentials.pid > 0) {
        const std::string pid = std::to_string(credentials.pid);
        std::string name = sysfs::first_line("/proc/" + pid + "/comm");
        holder = DiskProgram{credentials.pid, name.empty() ? "unknown" : name};
    }
    ::close(probe);
    return holder;
}

// The socket named by kClaimVariable, when it is a listening socket bound to
// exactly this address: only the holder of a claim can have one.  -1 else.
int inherited_claim(const sockaddr_un& address, socklen_t length) {
    const char* value = std::getenv(kClaimVariable);
    if (!value || !*value) return -1;
    char* end = nullptr;
    errno = 0;
    const long number = std::strtol(value, &end, 10);
    if (errno != 0 || *end != '\0' || number < 3 || number > 1 << 20) return -1;
    const int fd = static_cast<int>(number);
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISSOCK(st.st_mode)) return -1;
    sockaddr_un bound {};
    socklen_t bound_length = sizeof bound;
    int listening = 0;
    socklen_t size = sizeof listening;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &bound_length) != 0 || bound_length != length ||
        std::memcmp(&bound, &address, length) != 0)
        return -1;
    if (::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &size) != 0 || !listening) return -1;
    // Kept from any program this one starts; named as the holder from now on
    // (listening again gives the socket this process's credentials).
    ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    ::listen(fd, SOMAXCONN);
    return fd;
}

// The key of a block device's own number, whatever lies behind it; empty for
// anything else.  A loop device's claim is its file's, but a program that
// could not see the file (an ordinary user's installer, given the device by
// the disk service) keys it so; the tool it starts takes that claim over too.
std::string device_key(const DriveLocation& drive) {
    struct stat st {};
    const bool found = drive.descriptor >= 0 ? ::fstat(drive.descriptor, &st) == 0
                                             : !drive.path.empty() && ::stat(drive.path.c_str(), &st) == 0;
    return found && S_ISBLK(st.st_mode) ? device_text('b', whole_disk_of(st.st_rdev)) : std::string();
}

}  // namespace

std::string claim_key(const DriveLocation& drive) {
    struct stat st {};
    const bool found = drive.descriptor >= 0 ? ::fstat(drive.descriptor, &st) == 0
                                             : !drive.path.empty() && ::stat(drive.path.c_str(), &st) == 0;
    if (found && S_ISREG(st.st_mode)) return file_key(st.st_dev, st.st_ino);
    if (found && S_ISBLK(st.st_mode)) {
        const dev_t whole = whole_disk_of(st.st_rdev);
        if (std::optional<std::string> file = loop_backing_key(whole, drive.descriptor, drive.path)) return *file;
        return device_text('b', whole);
    }
    return "p" + name_digest(drive.path.empty() ? drive.name : drive.path);
}

DiskClaim claim_drive(const DriveLocation& drive, std::optional<DiskProgram>* holder) {
    if (holder) holder->reset();
    DiskClaim claim;
    sockaddr_un address {};
    const socklen_t length = claim_address(claim_key(drive), &address);
    int inherited = inherited_claim(address, length);
    if (const std::string device = device_key(drive); inherited < 0 && !device.empty()) {
        sockaddr_un by_device {};
        const socklen_t device_length = claim_address(device, &by_device);
        inherited = inherited_claim(by_device, device_length);
    }
    if (inherited >= 0) {
        claim.handle_ = inherited;
        claim.inherited_ = true;
        return claim;
    }
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return claim;
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), length) != 0 || ::listen(fd, SOMAXCONN) != 0) {
        const int reason = errno == EADDRINUSE ? EBUSY : errno;
        ::close(fd);
        if (reason == EBUSY && holder) *holder = claim_holder(address, length);
        errno = reason;
        return claim;
    }
    claim.handle_ = fd;
    return claim;
}

void DiskClaim::release() {
    if (handle_ != kNone) ::close(static_cast<int>(handle_));
    handle_ = kNone;
    inherited_ = false;
}

void renew_claim(const DiskClaim& claim) {
    if (claim.held()) ::listen(static_cast<int>(claim.handle_), SOMAXCONN);
}

ClaimHandOver hand_down_claim(const DiskClaim& claim) {
    if (!claim.held()) return {};
    const int fd = static_cast<int>(claim.handle_);
    return {{fd}, std::string(kClaimVariable) + "=" + std::to_string(fd)};
}

}  // namespace platform
