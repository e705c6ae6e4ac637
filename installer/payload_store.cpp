// The temporary files: five names made once in a private folder of this run
// (the tool's ending in ".exe" and the batch file's in ".bat", each beside
// its placeholder), the payloads written to them, and their removal.
//
// The installer runs as root and runs a program it wrote to disk, so nothing
// is made in the shared temporary directory itself: one folder of mode 0700
// with a unique name holds every file, and every file in it is created
// exclusively, never through a symbolic link.  That folder is only private
// when nobody else can rename it away and put another in its place, so the
// temporary directory itself must be one that only root and this user can
// change.
#include <cstdio>
#include <cstring>
#include <optional>
#include <vector>

#include "installer/device_io.h"
#include "installer/engine_internal.h"
#include "installer/install_steps.h"
#include "installer/payload_set.h"
#include "installer/payloads.h"
#include "platform/temp_folder.h"

namespace installer {
namespace {

using NameBuffer = char[kTempNameSize];

// A name of the set: the buffer that holds it, and the suffix it carries
// behind its placeholder's name (none: the name is the placeholder itself).
struct NameSlot {
    NameBuffer InstallSession::*buffer;
    const char* suffix;
};

const NameSlot kNameSlots[] = {
    {&InstallSession::PatcherPath, ".exe"}, {&InstallSession::LoaderPath, ""}, {&InstallSession::TemplatePath, ""},
    {&InstallSession::BackupPath, ""},      {&InstallSession::BatchPath, ".bat"},
};

// Every name the making of the names created, in the order they go: each
// name, and after a name with a suffix its placeholder.
std::vector<std::string> created_names(const InstallSession& session) {
    std::vector<std::string> names;
    for (const NameSlot& slot : kNameSlots) {
        const std::string name = session.*slot.buffer;
        if (name.empty()) continue;
        names.push_back(name);
        const size_t suffix = std::strlen(slot.suffix);
        if (suffix > 0 && name.size() > suffix) names.push_back(name.substr(0, name.size() - suffix));
    }
    return names;
}

void clear_names(InstallSession& session) {
    for (const NameSlot& slot : kNameSlots) (session.*slot.buffer)[0] = '\0';
}

// Stores a name with its suffix, or says why it cannot.
bool store_name(NameBuffer& slot, const std::string& path, const char* suffix) {
    std::string name = path + suffix;
    if (name.size() + 1 > kTempNameSize) return false;
    std::memcpy(slot, name.c_str(), name.size() + 1);
    return true;
}

void remove_quietly(const std::string& path) {
    if (!path.empty()) platform::remove_file(path);
}

Outcome make_names(InstallSession& session) {
    const std::string parent = platform::system_temp_directory();
    const platform::FolderTrust trust = platform::check_folder_trust(parent);
    if (trust.resolved.empty())
        return "the temporary directory " + parent + " is not safe for the installer's files: " + trust.problem +
               "; set TMPDIR to a folder that only you and root can change";
    auto folder = platform::make_private_folder(trust.resolved, "quorbel-installer-");
    if (!folder) return "cannot make a private folder for temporary files in " + parent + ": " + SystemReason();
    session.temp_folder = *folder;
    session.temp_folder_identity = platform::folder_identity(*folder);

    for (const NameSlot& slot : kNameSlots) {
        auto name = platform::create_unique_file(*folder, "tmp", ".tmp");
        if (!name) return "cannot create a temporary file in " + *folder + ": " + SystemReason();
        if (!store_name(session.*slot.buffer, *name, slot.suffix)) {
            remove_quietly(*name);
            return "the temporary folder's path is too long (" + WithCommas(name->size()) +
                   " characters; names must fit in 499)";
        }
    }
    return {};
}

struct PayloadTarget {
    PayloadBytes bytes;
    const char* path;
    unsigned permissions;
    const char* what;
};

PayloadTarget target_of(const InstallSession& session, PayloadKind kind) {
    switch (kind) {
        case PayloadKind::patcher: return {PatcherPayload(), session.PatcherPath, 0700, "the patching tool"};
        case PayloadKind::loader: return {InstallLoader(session), session.LoaderPath, 0600, "the boot loader"};
        case PayloadKind::sector_zero_template:
            break;
    }
    return {TemplatePayload(), session.TemplatePath, 0600, "the sector-zero template"};
}

std::optional<PayloadKind> payload_kind(int number) {
    for (PayloadKind kind : {PayloadKind::patcher, PayloadKind::loader, PayloadKind::sector_zero_template})
        if (static_cast<int>(kind) == number) return kind;
    return std::nullopt;
}

// The name may hold our own placeholder or an earlier copy; either is
// replaced by a file created anew, so nothing another user made is reused.
Outcome write_payload(const PayloadTarget& target) {
    if (!target.path[0]) return "the temporary files have not been made, so " + std::string(target.what) +
                                " cannot be written";
    platform::remove_file(target.path);
    LockedFile file;
    if (!file.open(target.path, platform::FileMode::create_new, false, target.permissions))
        return "cannot create " + std::string(target.path) + ": " + SystemReason();
    if (!file.write_all(target.bytes.data, target.bytes.size))
        return "cannot write " + std::string(target.what) + " to " + target.path + ": " + SystemReason();
    return {};
}

}  // namespace

Outcome WritePayload(InstallSession& session, PayloadKind kind) { return write_payload(target_of(session, kind)); }

std::string PatcherLogPath(const InstallSession& session) {
    return session.temp_folder.empty() ? std::string() : session.temp_folder + "/patcher.log";
}

}  // namespace installer

using namespace installer;

int MakeTempFileNames(InstallSession& session) {
    ClearFailure(session);
    if (!session.temp_folder.empty()) DeleteTempFiles(session);  // a second set replaces the first
    clear_names(session);
    Outcome why = make_names(session);
    if (!why.empty()) {
        DeleteTempFiles(session);
        clear_names(session);
    }
    return Report(session, InstallStep::MakeTempFileNames, why);
}

int ExtractPayload(InstallSession& session, int kind) {
    ClearFailure(session);
    const std::optional<PayloadKind> known = payload_kind(kind);
    // The template is PrepareSectorZero's, the tool and the boot loader RunPatcher's.
    const InstallStep step = known == PayloadKind::sector_zero_template ? InstallStep::PrepareSectorZero
                                                                        : InstallStep::RunPatcher;
    if (!known) return Report(session, step, "there is no payload of kind " + std::to_string(kind));
    return Report(session, step, WritePayload(session, *known));
}

// The names stay as they are; a second call finds nothing left to remove.
void DeleteTempFiles(InstallSession& session) {
    std::string& folder = session.temp_folder;
    if (folder.empty()) return;
    // Names are removed only inside the folder this run made: were its path
    // to lead elsewhere now (a link put in its place), the names would be
    // someone else's files.
    if (!session.temp_folder_identity || platform::folder_identity(folder) != session.temp_folder_identity) {
        std::fprintf(stderr, "quorbel-installer: the temporary folder %s is no longer the one this run made; "
                     "nothing in it was removed\n", folder.c_str());
        folder.clear();
        return;
    }
    for (const std::string& name : created_names(session)) remove_quietly(name);
    remove_quietly(PatcherLogPath(session));
    if (!platform::remove_folder(folder))
        std::fprintf(stderr, "quorbel-installer: cannot remove the temporary folder %s: %s\n", folder.c_str(),
                     SystemReason().text.c_str());
    folder.clear();
}
