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
#include "platform/disk_claim.h"

#include <windows.h>
#include <winioctl.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/process_info.h"
#include "platform/windows/system_handles.h"

namespace platform {
namespace {

constexpr DWORD kClaimBytes = 4096;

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
    const windows::OwnedHandle named = existing_claim(key);
    if (!named) return nullptr;
    LARGE_INTEGER now{};
    ::QueryPerformanceCounter(&now);
    const unsigned long long check =
        (static_cast<unsigned long long>(::GetCurrentProcessId()) << 32) ^ static_cast<unsigned long long>(now.QuadPart);
    bool seen = false;
    const bool written = with_record(handed, FILE_MAP_WRITE, [&](ClaimRecord& record) { record.check = check; });
    const bool same = written && with_record(named.get(), FILE_MAP_READ, [&](const ClaimRecord& record) {
                          seen = record.check == check;
                      }) && seen;
    if (!same) return nullptr;
    // Kept from any program this one starts; named as the holder from now on.
    ::SetHandleInformation(handed, HANDLE_FLAG_INHERIT, 0);
    name_holder(handed);
    return handed;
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
    if (HANDLE inherited = inherited_claim(key)) {
        claim.handle_ = reinterpret_cast<intptr_t>(inherited);
        claim.taken_ = true;
        claim.inherited_ = true;
        return claim;
    }
    if (const windows::OwnedHandle other = existing_claim(key)) {
        if (holder) *holder = holder_of(other.get());
        errno = EBUSY;
        return claim;
    }
    windows::OwnedHandle section;
    DWORD created = ERROR_SUCCESS;
    for (const char* space : {"Global", "Local"}) {
        section.reset(::CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, kClaimBytes,
                                           object_name(space, key).c_str()));
        created = ::GetLastError();
        if (section || created != ERROR_ACCESS_DENIED) break;
    }
    if (!section) {
        windows::set_errno_from_system(created);
        return claim;
    }
    if (created == ERROR_ALREADY_EXISTS) {
        if (holder) *holder = holder_of(section.get());
        errno = EBUSY;
        return claim;
    }
    name_holder(section.get());
    claim.handle_ = reinterpret_cast<intptr_t>(section.release());
    claim.taken_ = true;
    return claim;
}

void DiskClaim::release() {
    if (handle_ != kNone) ::CloseHandle(reinterpret_cast<HANDLE>(handle_));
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
