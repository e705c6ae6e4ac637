// The claim on a disk on Linux: a write lock on the disk itself, and a name
// that tells who holds it.
//
// The lock is an open-file-description record lock (F_OFD_SETLK) of one byte
// far past any disk's end, taken for writing on a descriptor of the disk
// opened for writing: the system gives a write lock only through such a
// descriptor, so only someone who may write the disk can hold one, and a
// reader holds nothing that stops a writer.  It is taken on every inode that
// holds the disk's bytes: the whole disk's device node, and for a loop device
// the file behind it, or for an image file every loop device over it, so that
// each name of the disk meets the one claim.  The lock goes with the last
// descriptor of its open file description: the claim ends with its process
// (and with every program that inherited it), a kill included, and leaves
// nothing in any file system.  Each claim opens its own descriptors, so two
// processes that share one open disk ("fd:N") do not share the lock; where a
// process can reach the disk only through such a shared descriptor (an
// ordinary user's tool, handed the disk by the installer), the name below
// still keeps them apart.
//
// The name is a Unix socket bound, and listening, to a name in the abstract
// namespace made from the disk's identity.  A refused process connects to it
// and asks the kernel who listens there (SO_PEERCRED: the process and its
// user, the last process that called listen on it, which a program that takes
// the claim over does).  Anyone can bind a name, so a name counts only when
// its holder may write the disk (it holds the claim's lock, or a descriptor
// of the disk opened for writing); a name held by anyone else is ignored, and
// said so once.  Names belong to the network namespace; the lock does not.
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
#include <fstream>
#include <iterator>
#include <pwd.h>

#include "platform/disk_service.h"
#include "platform/linux/far_byte_locks.h"
#include "platform/linux/sysfs_reading.h"

namespace platform {
namespace {

constexpr char kNamePrefix[] = "quorbel-disk-claim/";

std::string device_text(char kind, dev_t device) {
    std::string text(1, kind);
    text += std::to_string(major(device));
    text += ':';
    text += std::to_string(minor(device));
    return text;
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

// The claim's lock: past any disk's end, and apart from the mark each
// transfer sets (raw_disk.cpp), which it must not meet.
using far_locks::kClaimByte;

struct flock claim_lock(short type) { return far_locks::one_byte_lock(kClaimByte, type); }

// An inode that holds the disk's bytes, and where it can be opened.
struct LockTarget {
    std::string path;
    dev_t device = 0;
    ino_t inode = 0;
    bool block_device = false;
};

bool same_inode(const struct stat& st, const LockTarget& target) {
    return st.st_dev == target.device && st.st_ino == target.inode;
}

std::optional<LockTarget> target_at(const std::string& path, bool block_device) {
    struct stat st {};
    if (path.empty() || ::stat(path.c_str(), &st) != 0) return std::nullopt;
    if (block_device ? !S_ISBLK(st.st_mode) : !S_ISREG(st.st_mode)) return std::nullopt;
    return LockTarget{path, st.st_dev, st.st_ino, block_device};
}

// The device node of a whole disk, as the kernel names it.
std::optional<LockTarget> disk_node(dev_t whole) {
    std::ifstream uevent(sysfs_folder(whole) + "/uevent");
    std::string line;
    while (std::getline(uevent, line)) {
        if (line.rfind("DEVNAME=", 0) != 0) continue;
        std::optional<LockTarget> node = target_at("/dev/" + line.substr(8), true);
        struct stat st {};
        if (node && ::stat(node->path.c_str(), &st) == 0 && st.st_rdev == whole) return node;
        return std::nullopt;
    }
    return std::nullopt;
}

// The file behind the loop device `whole`, where it can be seen.
std::optional<LockTarget> loop_backing_file(dev_t whole) {
    if (!sysfs::exists(sysfs_folder(whole) + "/loop")) return std::nullopt;
    return target_at(sysfs::first_line(sysfs_folder(whole) + "/loop/backing_file"), false);
}

// Every inode of the disk a drive stands for (the drive's own first).
std::vector<LockTarget> lock_targets(const DriveLocation& drive) {
    struct stat st {};
    const bool found = drive.descriptor >= 0 ? ::fstat(drive.descriptor, &st) == 0
                                             : !drive.path.empty() && ::stat(drive.path.c_str(), &st) == 0;
    std::vector<LockTarget> targets;
    if (!found) return targets;
    const std::string own = drive.descriptor >= 0 ? "/proc/self/fd/" + std::to_string(drive.descriptor) : drive.path;
    if (S_ISREG(st.st_mode)) {
        targets.push_back({own, st.st_dev, st.st_ino, false});
        for (const std::string& name : sysfs::folder_entries("/sys/block")) {
            if (name.rfind("loop", 0) != 0) continue;
            const dev_t loop = sysfs::device_number(sysfs::first_line("/sys/block/" + name + "/dev"));
            std::optional<LockTarget> file = loop != 0 ? loop_backing_file(loop) : std::nullopt;
            if (!file || file->device != st.st_dev || file->inode != st.st_ino) continue;
            if (std::optional<LockTarget> node = disk_node(loop)) targets.push_back(*node);
        }
    } else if (S_ISBLK(st.st_mode)) {
        const dev_t whole = whole_disk_of(st.st_rdev);
        if (std::optional<LockTarget> node = disk_node(whole)) targets.push_back(*node);
        if (std::optional<LockTarget> file = loop_backing_file(whole)) targets.push_back(*file);
    }
    return targets;
}

// Whether another open file description holds the claim's write lock: only
// someone who may write the disk can have set it (a read lock, which a
// reader can set, is not seen by this question).
bool another_claim_lock(int fd) {
    struct flock probe = claim_lock(F_RDLCK);
    return ::fcntl(fd, F_OFD_GETLK, &probe) != 0 || probe.l_type != F_UNLCK;
}

bool writable(int fd) {
    const int flags = ::fcntl(fd, F_GETFL);
    return flags >= 0 && (flags & O_ACCMODE) != O_RDONLY;
}

// A descriptor of the target opened for writing, its own open file
// description where this process may open it, else one it already has: the
// claim's own that the program that started this one handed down, the
// drive's own descriptor, or one the disk service opens.  -1 when this
// process cannot write the target.
int writable_descriptor(const LockTarget& target, const DriveLocation& drive, std::vector<int>& handed,
                        bool* was_handed) {
    *was_handed = false;
    struct stat st {};
    for (int& fd : handed) {
        if (fd < 0 || ::fstat(fd, &st) != 0 || !same_inode(st, target) || !writable(fd)) continue;
        // Kept from any program this one starts.
        ::fcntl(fd, F_SETFD, FD_CLOEXEC);
        *was_handed = true;
        return std::exchange(fd, -1);
    }
    const int flags = O_WRONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;
    int fd = ::open(target.path.c_str(), flags);
    if (fd < 0 && drive.descriptor >= 0 && ::fstat(drive.descriptor, &st) == 0 && same_inode(st, target) &&
        writable(drive.descriptor))
        fd = ::fcntl(drive.descriptor, F_DUPFD_CLOEXEC, 3);
    if (fd < 0 && target.block_device)
        if (std::shared_ptr<DiskService> service = disk_service()) {
            std::string problem;
            const int opened = service->open_device(target.path, DiskAccess::write_only, false, problem);
            if (opened >= 0) {
                fd = ::fcntl(opened, F_DUPFD_CLOEXEC, 3);
                ::close(opened);
            }
        }
    // What was opened must still be the inode looked at.
    if (fd >= 0 && (::fstat(fd, &st) != 0 || !same_inode(st, target) || !writable(fd))) {
        ::close(fd);
        fd = -1;
    }
    return fd;
}

// The text of a lock line of /proc/PID/fdinfo for the claim's lock on a target.
std::string claim_lock_text(const LockTarget& target) {
    char text[128];
    std::snprintf(text, sizeof text, "OFDLCK ADVISORY  WRITE -1 %02x:%02x:%llu %lld ", major(target.device),
                  minor(target.device), static_cast<unsigned long long>(target.inode),
                  static_cast<long long>(kClaimByte));
    return text;
}

// Whether a process may write the disk as it stands: it holds the claim's
// lock on one of the disk's inodes, or a descriptor of one opened for
// writing.  Asked of what the system publishes (/proc/PID/fd and fdinfo), so
// only of processes this one may look at.
bool writes_disk(long pid, const std::vector<LockTarget>& targets) {
    const std::string folder = "/proc/" + std::to_string(pid);
    for (const std::string& fd : sysfs::folder_entries(folder + "/fd")) {
        struct stat st {};
        if (::stat((folder + "/fd/" + fd).c_str(), &st) != 0) continue;
        std::ifstream info(folder + "/fdinfo/" + fd);
        std::string line;
        bool write_access = false;
        std::string locks;
        while (std::getline(info, line)) {
            if (line.rfind("flags:", 0) == 0) write_access = (std::strtol(line.c_str() + 6, nullptr, 8) & O_ACCMODE) != O_RDONLY;
            if (line.rfind("lock:", 0) == 0) locks += line + "\n";
        }
        for (const LockTarget& target : targets) {
            if (locks.find(claim_lock_text(target)) != std::string::npos) return true;
            if (write_access && same_inode(st, target)) return true;
        }
    }
    return false;
}

bool holds_claim_lock(long pid, const std::vector<LockTarget>& targets) {
    const std::string folder = "/proc/" + std::to_string(pid);
    for (const std::string& fd : sysfs::folder_entries(folder + "/fdinfo")) {
        std::ifstream info(folder + "/fdinfo/" + fd);
        std::string text((std::istreambuf_iterator<char>(info)), std::istreambuf_iterator<char>());
        for (const LockTarget& target : targets)
            if (text.find(claim_lock_text(target)) != std::string::npos) return true;
    }
    return false;
}

std::string user_name(uid_t uid) {
    long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(size > 0 ? static_cast<size_t>(size) : 16384);
    struct passwd entry {};
    struct passwd* found = nullptr;
    if (::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) == 0 && found) return found->pw_name;
    return std::to_string(uid);
}

DiskProgram program_of(long pid, uid_t uid) {
    std::string name = sysfs::first_line("/proc/" + std::to_string(pid) + "/comm");
    return DiskProgram{pid, name.empty() ? "unknown" : name, user_name(uid)};
}

// Who listens on a name, as the kernel tells it.
std::optional<ucred> name_holder(const sockaddr_un& address, socklen_t length) {
    const int probe = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (probe < 0) return std::nullopt;
    std::optional<ucred> holder;
    ucred credentials {};
    socklen_t size = sizeof credentials;
    if (::connect(probe, reinterpret_cast<const sockaddr*>(&address), length) == 0 &&
        ::getsockopt(probe, SOL_SOCKET, SO_PEERCRED, &credentials, &size) == 0 && credentials.pid > 0)
        holder = credentials;
    ::close(probe);
    return holder;
}

// Who holds the claim's lock: the holder of the name when it holds the lock
// too (or this process may not look at it), else a process found holding it.
std::optional<DiskProgram> lock_holder(const sockaddr_un& address, socklen_t length,
                                       const std::vector<LockTarget>& targets) {
    if (std::optional<ucred> named = name_holder(address, length)) {
        const bool visible = ::access(("/proc/" + std::to_string(named->pid) + "/fdinfo").c_str(), R_OK) == 0;
        if (!visible || holds_claim_lock(named->pid, targets)) return program_of(named->pid, named->uid);
    }
    for (const std::string& entry : sysfs::folder_entries("/proc")) {
        char* end = nullptr;
        const long pid = std::strtol(entry.c_str(), &end, 10);
        if (pid <= 0 || *end != '\0' || pid == ::getpid() || !holds_claim_lock(pid, targets)) continue;
        struct stat st {};
        if (::stat(("/proc/" + entry).c_str(), &st) == 0) return program_of(pid, st.st_uid);
    }
    return std::nullopt;
}

// The descriptors kClaimVariable names ("N,N,..."): the claim's name and
// locks a program was started under.  What they are is checked where used.
std::vector<int> handed_descriptors() {
    std::vector<int> handed;
    const char* value = std::getenv(kClaimVariable);
    if (!value) return handed;
    for (const char* at = value; *at;) {
        char* end = nullptr;
        errno = 0;
        const long number = std::strtol(at, &end, 10);
        if (errno != 0 || end == at || (*end != ',' && *end != '\0')) return {};
        if (number >= 3 && number <= 1 << 20) handed.push_back(static_cast<int>(number));
        at = *end == ',' ? end + 1 : end;
    }
    return handed;
}

// The socket among `handed` that is a listening socket bound to exactly this
// address: only the holder of the name can have one.  -1 else.
int inherited_name(const std::vector<int>& handed, const sockaddr_un& address, socklen_t length) {
    for (const int fd : handed) {
        struct stat st {};
        if (::fstat(fd, &st) != 0 || !S_ISSOCK(st.st_mode)) continue;
        sockaddr_un bound {};
        socklen_t bound_length = sizeof bound;
        int listening = 0;
        socklen_t size = sizeof listening;
        if (::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &bound_length) != 0 || bound_length != length ||
            std::memcmp(&bound, &address, length) != 0)
            continue;
        if (::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &size) != 0 || !listening) continue;
        // Kept from any program this one starts; named as the holder from now on
        // (listening again gives the socket this process's credentials).
        ::fcntl(fd, F_SETFD, FD_CLOEXEC);
        ::listen(fd, SOMAXCONN);
        return fd;
    }
    return -1;
}

// The key of a block device's own number, whatever lies behind it; empty for
// anything else.  A loop device's claim is its file's, but a program that
// could not see the file (an ordinary user's installer, given the device by
// the disk service) keys it so; the tool it starts takes that name over too.
std::string device_key(const DriveLocation& drive) {
    struct stat st {};
    const bool found = drive.descriptor >= 0 ? ::fstat(drive.descriptor, &st) == 0
                                             : !drive.path.empty() && ::stat(drive.path.c_str(), &st) == 0;
    return found && S_ISBLK(st.st_mode) ? device_text('b', whole_disk_of(st.st_rdev)) : std::string();
}

// Said once a run: a name is held by someone who cannot write the disk.
void say_name_ignored(const std::optional<ucred>& squatter) {
    static bool said = false;
    if (std::exchange(said, true)) return;
    std::optional<DiskProgram> program;
    if (squatter) program = program_of(squatter->pid, squatter->uid);
    std::fputs(describe_ignored_claim(program).c_str(), stderr);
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
    std::string key = "p";
    key += name_digest(drive.path.empty() ? drive.name : drive.path);
    return key;
}

DiskClaim claim_drive(const DriveLocation& drive, std::optional<DiskProgram>* holder) {
    if (holder) holder->reset();
    DiskClaim claim;
    std::vector<int> handed = handed_descriptors();
    sockaddr_un address {};
    const socklen_t length = claim_address(claim_key(drive), &address);
    const std::vector<LockTarget> targets = lock_targets(drive);
    // The locks first: they decide.  A target this process cannot write is
    // no disk it could change through that name.
    for (const LockTarget& target : targets) {
        bool was_handed = false;
        const int fd = writable_descriptor(target, drive, handed, &was_handed);
        if (fd < 0) continue;
        struct flock lock = claim_lock(F_WRLCK);
        if (::fcntl(fd, F_OFD_SETLK, &lock) != 0) {
            const int reason = errno == EAGAIN || errno == EACCES ? EBUSY : errno;
            // Anyone who may read the disk can hold a read lock over the
            // claim's byte, which keeps the write lock from being had; that
            // is no claim (nor is a file system without record locks).  The
            // descriptor is kept then, and the name tells other writers that
            // this process writes the disk.
            if (reason == EBUSY && another_claim_lock(fd)) {
                ::close(fd);
                claim.release();
                if (holder) *holder = lock_holder(address, length, targets);
                errno = EBUSY;
                return claim;
            }
        }
        claim.locks_.push_back(fd);
        claim.inherited_ = claim.inherited_ || was_handed;
    }
    // Then the name, taken over where it was handed down.
    int name = inherited_name(handed, address, length);
    if (const std::string device = device_key(drive); name < 0 && !device.empty()) {
        sockaddr_un by_device {};
        const socklen_t device_length = claim_address(device, &by_device);
        name = inherited_name(handed, by_device, device_length);
    }
    const bool name_handed = name >= 0;
    claim.inherited_ = claim.inherited_ || name_handed;
    if (!name_handed) name = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (name < 0) {
        const int reason = errno;
        claim.release();
        errno = reason;
        return claim;
    }
    if (!name_handed) {
        if (::bind(name, reinterpret_cast<const sockaddr*>(&address), length) != 0 || ::listen(name, SOMAXCONN) != 0) {
            const int reason = errno;
            ::close(name);
            name = -1;
            if (reason != EADDRINUSE && reason != EINVAL) {
                claim.release();
                errno = reason;
                return claim;
            }
            // A name already held counts only when its holder may write the
            // disk: one that shares this process's open disk, or another
            // program of ours that could not lock what it writes through.
            const std::optional<ucred> named = name_holder(address, length);
            if (named && named->pid != ::getpid() && writes_disk(named->pid, targets)) {
                claim.release();
                if (holder) *holder = program_of(named->pid, named->uid);
                errno = EBUSY;
                return claim;
            }
            say_name_ignored(named);
        }
    }
    claim.handle_ = name;
    claim.taken_ = true;
    return claim;
}

void DiskClaim::release() {
    if (handle_ != kNone) ::close(static_cast<int>(handle_));
    for (const intptr_t fd : locks_) ::close(static_cast<int>(fd));
    handle_ = kNone;
    locks_.clear();
    taken_ = false;
    inherited_ = false;
}

void renew_claim(const DiskClaim& claim) {
    if (claim.handle_ != DiskClaim::kNone) ::listen(static_cast<int>(claim.handle_), SOMAXCONN);
}

ClaimHandOver hand_down_claim(const DiskClaim& claim) {
    if (!claim.held()) return {};
    ClaimHandOver handed;
    if (claim.handle_ != DiskClaim::kNone) handed.handed_down.push_back(static_cast<int>(claim.handle_));
    for (const intptr_t fd : claim.locks_) handed.handed_down.push_back(static_cast<int>(fd));
    std::string numbers;
    for (const int fd : handed.handed_down) {
        if (!numbers.empty()) numbers += ',';
        numbers += std::to_string(fd);
    }
    handed.environment_entry = std::string(kClaimVariable) + "=" + numbers;
    return handed;
}

}  // namespace platform
