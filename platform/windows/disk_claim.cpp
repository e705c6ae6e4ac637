// The claim on a disk on Windows: a named section of shared memory (a file
// mapping backed by the paging file) whose name is made from the disk's
// identity: the disk's number for a physical drive, the volume and file
// number for a disk image file.
//
// A name stands for one object while any handle to it is open; the system
// closes a process's handles when it ends, however it ends, so the claim
// goes with its last holder and nothing stays behind.  Whoever creates the
// object holds the claim; anyone who finds it there already is refused.  The
// holder writes its process number and program name into the object, which
// names it to those it refuses.  The name lies in the Global namespace (all
// sessions), or in the session's own where the system does not allow this
// user to create global objects; both are looked at before a claim is taken,
// the session's own only for an image file (see counts_in).
// A program started under the claim inherits the handle; it checks that the
// handle it is told of is the object of its disk's name by writing a number
// through the one and reading it through the other.
//
// Anyone in the session may create a session's own name, so for a disk image
// file the name only names the holder: the claim itself is a byte-range lock
// far past any end of the file, taken through a handle of the file opened for
// writing, which only someone who may write the file can open.  The holder
// locks the first byte of the range; each program started under its claim
// locks one of the bytes after it with a handle of its own (a lock goes with
// the process that took it), so the claim lasts while any of them runs.  A
// name without a lock behind it is ignored, and said once.
#include "platform/disk_claim.h"

#include <windows.h>
#include <winioctl.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "platform/process_info.h"
#include "platform/windows/system_handles.h"

namespace platform {
namespace {

constexpr DWORD kClaimBytes = 4096;

// The range of an image file's claim: the holder's byte, then one byte for
// each program that works under its claim.  No file reaches that far.
constexpr uint64_t kLockStart = 1ull << 62;
constexpr DWORD kLockBytes = 64;

// What the claim's memory holds.
struct ClaimRecord {
    DWORD process;
    unsigned long long check;  // written by whoever checks a handle handed down
    char program[256];
};

std::string name_digest(const std::string& text) {
    unsigned long long hash = 14695981039346656037ull;
    for (unsigned char c : text) hash = (hash ^ c) * 1099511628211ull;
    char digits[17];
    std::snprintf(digits, sizeof digits, "%016llx", hash);
    return digits;
}

long device_number_of(const std::string& path) {
    const windows::OwnedHandle device(
        ::CreateFileA(path.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr));
    return device ? windows::device_number(device.get()) : -1;
}

std::string object_name(const char* space, const std::string& key) {
    return std::string(space) + "\\quorbel-disk-claim-" + key;
}

// A holder's own name beside the claim's, for when another holds that one.
std::string own_object_name(const std::string& key, DWORD process) {
    return object_name("Local", key) + "-process-" + std::to_string(process);
}

// Runs `use` on the claim's memory behind a handle; false when it cannot be seen.
template <typename Use>
bool with_record(HANDLE section, DWORD access, Use use) {
    void* view = ::MapViewOfFile(section, access, 0, 0, sizeof(ClaimRecord));
    if (!view) return false;
    use(*static_cast<ClaimRecord*>(view));
    ::UnmapViewOfFile(view);
    return true;
}

std::optional<DiskProgram> holder_of(HANDLE section) {
    std::optional<DiskProgram> holder;
    with_record(section, FILE_MAP_READ, [&](const ClaimRecord& record) {
        if (record.process == 0) return;
        std::string program(record.program, strnlen(record.program, sizeof record.program));
        holder = DiskProgram{static_cast<long>(record.process), program.empty() ? "unknown" : program, {}};
    });
    return holder;
}

// Only a process that may write the disk can stop a writer with a claim.  A
// physical drive is written only by an administrator, who may create global
// objects; a session's own name anyone in that session can create, so for a
// physical drive it does not count.  An image file its owner may write
// without being one, and its name counts in both.
bool counts_in(const char* space, const std::string& key) {
    return std::strcmp(space, "Global") == 0 || key.rfind("disk-", 0) != 0;
}

// An existing claim under either name, opened for reading; none held when none.
windows::OwnedHandle existing_claim(const std::string& key) {
    for (const char* space : {"Global", "Local"}) {
        if (!counts_in(space, key)) continue;
        windows::OwnedHandle section(
            ::OpenFileMappingA(FILE_MAP_READ | FILE_MAP_WRITE, FALSE, object_name(space, key).c_str()));
        if (section) return section;
    }
    return {};
}

bool is_file_key(const std::string& key) { return key.rfind("file-", 0) == 0; }

// Locks `count` bytes from kLockStart + `first` at once, or fails (another
// handle holds one of them).
bool lock_bytes(HANDLE file, DWORD first, DWORD count) {
    OVERLAPPED at{};
    const uint64_t start = kLockStart + first;
    at.Offset = static_cast<DWORD>(start);
    at.OffsetHigh = static_cast<DWORD>(start >> 32);
    return ::LockFileEx(file, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, count, 0, &at) != 0;
}

void unlock_bytes(HANDLE file, DWORD first, DWORD count) {
    OVERLAPPED at{};
    const uint64_t start = kLockStart + first;
    at.Offset = static_cast<DWORD>(start);
    at.OffsetHigh = static_cast<DWORD>(start >> 32);
    ::UnlockFileEx(file, 0, count, 0, &at);
}

// The image file opened for writing, sharing everything, for its lock; none
// held, with the system's error, for someone who may not write it.
windows::OwnedHandle open_for_lock(const std::string& path) {
    windows::OwnedHandle file(::CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE,
                                            FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                            OPEN_EXISTING, 0, nullptr));
    if (!file) windows::set_errno_from_system();
    return file;
}

// The holder's lock of an image file: its first byte, with none of the bytes
// of the programs working under an earlier claim still held.  False, with
// errno EBUSY, when a writer holds the claim.
bool lock_as_holder(HANDLE file) {
    if (!lock_bytes(file, 0, 1)) {
        errno = EBUSY;
        return false;
    }
    if (!lock_bytes(file, 1, kLockBytes - 1)) {
        unlock_bytes(file, 0, 1);
        errno = EBUSY;
        return false;
    }
    unlock_bytes(file, 1, kLockBytes - 1);
    return true;
}

// A lock of one of the bytes of the programs working under the claim.
bool lock_as_worker(HANDLE file) {
    for (DWORD byte = 1; byte < kLockBytes; ++byte)
        if (lock_bytes(file, byte, 1)) return true;
    errno = EBUSY;
    return false;
}

std::string program_name() {
    const std::string path = running_program_path();
    const size_t slash = path.find_last_of("\\/");
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Names this process as the claim's holder in its memory.
void name_holder(HANDLE section) {
    const std::string program = program_name();
    with_record(section, FILE_MAP_WRITE, [&](ClaimRecord& record) {
        std::snprintf(record.program, sizeof record.program, "%s", program.c_str());
        record.process = ::GetCurrentProcessId();
    });
}

// The handle named by kClaimVariable, when it is the claim of this key.
HANDLE inherited_claim(const std::string& key) {
    const char* value = std::getenv(kClaimVariable);
    if (!value || !*value) return nullptr;
    char* end = nullptr;
    const unsigned long long number = std::strtoull(value, &end, 10);
    if (*end != '\0' || number == 0) return nullptr;
    HANDLE handed = reinterpret_cast<HANDLE>(static_cast<uintptr_t>(number));
    DWORD flags = 0;
    if (!::GetHandleInformation(handed, &flags)) return nullptr;
    LARGE_INTEGER now{};
    ::QueryPerformanceCounter(&now);
    const unsigned long long check =
        (static_cast<unsigned long long>(::GetCurrentProcessId()) << 32) ^ static_cast<unsigned long long>(now.QuadPart);
    if (!with_record(handed, FILE_MAP_WRITE, [&](ClaimRecord& record) { record.check = check; })) return nullptr;
    const auto same_as = [&](HANDLE named) {
        bool seen = false;
        return named && with_record(named, FILE_MAP_READ, [&](const ClaimRecord& record) {
                   seen = record.check == check;
               }) && seen;
    };
    // The object of the disk's name, or else the holder's own beside it.
    bool same = same_as(existing_claim(key).get());
    if (!same && is_file_key(key)) {
        DWORD process = 0;
        with_record(handed, FILE_MAP_READ, [&](const ClaimRecord& record) { process = record.process; });
        const windows::OwnedHandle own(
            ::OpenFileMappingA(FILE_MAP_READ | FILE_MAP_WRITE, FALSE, own_object_name(key, process).c_str()));
        same = same_as(own.get());
    }
    if (!same) return nullptr;
    // Kept from any program this one starts; named as the holder from now on.
    ::SetHandleInformation(handed, HANDLE_FLAG_INHERIT, 0);
    name_holder(handed);
    return handed;
}

// Said once a run: a name is held by someone who cannot write the disk.
void say_name_ignored(const std::optional<DiskProgram>& squatter) {
    static bool said = false;
    if (std::exchange(said, true)) return;
    std::fputs(describe_ignored_claim(squatter).c_str(), stderr);
}

// The claim's named object: made anew under the first name this process may
// make, or, where a name without a lock behind it is in the way, that one
// taken over (or one of this process's own beside it, which the programs it
// starts look for too).  None held, with the system's error, when none can be had.
windows::OwnedHandle make_named(const std::string& key, bool& taken_by_other) {
    taken_by_other = false;
    windows::OwnedHandle section;
    DWORD created = ERROR_SUCCESS;
    for (const char* space : {"Global", "Local"}) {
        section.reset(::CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, kClaimBytes,
                                           object_name(space, key).c_str()));
        created = ::GetLastError();
        if (section || created != ERROR_ACCESS_DENIED) break;
    }
    if (section && created == ERROR_ALREADY_EXISTS) taken_by_other = true;
    if (!section && is_file_key(key))
        section.reset(::CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, kClaimBytes,
                                           own_object_name(key, ::GetCurrentProcessId()).c_str()));
    if (!section) windows::set_errno_from_system(created);
    return section;
}

}  // namespace

std::string claim_key(const DriveLocation& drive) {
    if (windows::is_device_path(drive.path)) {
        if (const long number = device_number_of(drive.path); number >= 0) return "disk-" + std::to_string(number);
    } else {
        windows::FileIdentity identity;
        if (windows::identity_of(drive.path, &identity))
            return "file-" + std::to_string(identity.volume) + "-" + std::to_string(identity.index);
    }
    return "path-" + name_digest(drive.path.empty() ? drive.name : drive.path);
}

DiskClaim claim_drive(const DriveLocation& drive, std::optional<DiskProgram>* holder) {
    if (holder) holder->reset();
    DiskClaim claim;
    const std::string key = claim_key(drive);
    windows::OwnedHandle lock;
    if (is_file_key(key)) {
        lock = open_for_lock(drive.path);
        if (!lock) return claim;
    }
    if (HANDLE inherited = inherited_claim(key)) {
        if (lock && !lock_as_worker(lock.get())) {
            ::CloseHandle(inherited);
            return claim;
        }
        claim.handle_ = reinterpret_cast<intptr_t>(inherited);
        if (lock) claim.locks_.push_back(reinterpret_cast<intptr_t>(lock.release()));
        claim.taken_ = true;
        claim.inherited_ = true;
        return claim;
    }
    const windows::OwnedHandle other = existing_claim(key);
    if (lock ? !lock_as_holder(lock.get()) : static_cast<bool>(other)) {
        if (holder && other) *holder = holder_of(other.get());
        errno = EBUSY;
        return claim;
    }
    // Holding the lock, a name found is one nobody who may write the file holds.
    if (other) say_name_ignored(holder_of(other.get()));
    bool taken_by_other = false;
    windows::OwnedHandle section = make_named(key, taken_by_other);
    if (!section) return claim;
    if (taken_by_other && !lock) {
        if (holder) *holder = holder_of(section.get());
        errno = EBUSY;
        return claim;
    }
    name_holder(section.get());
    claim.handle_ = reinterpret_cast<intptr_t>(section.release());
    if (lock) claim.locks_.push_back(reinterpret_cast<intptr_t>(lock.release()));
    claim.taken_ = true;
    return claim;
}

void DiskClaim::release() {
    if (handle_ != kNone) ::CloseHandle(reinterpret_cast<HANDLE>(handle_));
    for (intptr_t lock : locks_) ::CloseHandle(reinterpret_cast<HANDLE>(lock));
    locks_.clear();
    handle_ = kNone;
    taken_ = false;
    inherited_ = false;
}

void renew_claim(const DiskClaim& claim) {
    if (claim.held()) name_holder(reinterpret_cast<HANDLE>(claim.handle_));
}

// The handle itself is inherited by the programs started from now on.
ClaimHandOver hand_down_claim(const DiskClaim& claim) {
    if (!claim.held()) return {};
    HANDLE section = reinterpret_cast<HANDLE>(claim.handle_);
    ::SetHandleInformation(section, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT);
    return {{}, std::string(kClaimVariable) + "=" + std::to_string(static_cast<unsigned long long>(
                                                         reinterpret_cast<uintptr_t>(section)))};
}

}  // namespace platform
