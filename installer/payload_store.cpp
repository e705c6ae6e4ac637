// The temporary files: five names made once in a private folder of this run,
// the payloads written to them, and their removal.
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
#include "installer/payloads.h"
#include "platform/temp_folder.h"

char PatcherPath[500];
char LoaderPath[500];
char TemplatePath[500];
char BackupPath[500];
char BatchPath[500];

namespace installer {
namespace {

constexpr size_t kNameBufferSize = sizeof PatcherPath;

std::string& temp_folder() { return Session().temp_folder; }

// The folder temp_folder() named when it was made.
std::optional<platform::FolderIdentity>& temp_folder_identity() { return Session().temp_folder_identity; }

// Every name the making of the five names created, in the order they go.
std::vector<std::string> created_names() {
    std::vector<std::string> names;
    auto add = [&names](const char* path) {
        if (path[0]) names.emplace_back(path);
    };
    auto without_suffix = [](const char* path) {
        std::string name = path;
        return name.size() >= 4 ? name.substr(0, name.size() - 4) : std::string();
    };
    add(PatcherPath);
    add(without_suffix(PatcherPath).c_str());
    add(LoaderPath);
    add(TemplatePath);
    add(BackupPath);
    add(BatchPath);
    add(without_suffix(BatchPath).c_str());
    return names;
}

void clear_names() {
    for (char* name : {PatcherPath, LoaderPath, TemplatePath, BackupPath, BatchPath}) name[0] = '\0';
}

// Stores a name with its suffix, or says why it cannot.
bool store_name(char (&slot)[kNameBufferSize], const std::string& path, const char* suffix) {
    std::string name = path + suffix;
    if (name.size() + 1 > kNameBufferSize) return false;
    std::memcpy(slot, name.c_str(), name.size() + 1);
    return true;
}

void remove_quietly(const std::string& path) {
    if (!path.empty()) platform::remove_file(path);
}

Outcome make_names() {
    const std::string parent = platform::system_temp_directory();
    const platform::FolderTrust trust = platform::check_folder_trust(parent);
    if (trust.resolved.empty())
        return "the temporary directory " + parent + " is not safe for the installer's files: " + trust.problem +
               "; set TMPDIR to a folder that only you and root can change";
    auto folder = platform::make_private_folder(trust.resolved, "quorbel-installer-");
    if (!folder) return "cannot make a private folder for temporary files in " + parent + ": " + SystemReason();
    temp_folder() = *folder;
    temp_folder_identity() = platform::folder_identity(*folder);

    char (*slots[])[kNameBufferSize] = {&PatcherPath, &LoaderPath, &TemplatePath, &BackupPath, &BatchPath};
    const char* suffixes[] = {".exe", "", "", "", ".bat"};
    for (int i = 0; i < 5; ++i) {
        auto name = platform::create_unique_file(*folder, "tmp", ".tmp");
        if (!name) return "cannot create a temporary file in " + *folder + ": " + SystemReason();
        if (!store_name(*slots[i], *name, suffixes[i])) {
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

PayloadTarget target_of(PayloadKind kind) {
    switch (kind) {
        case PayloadKind::patcher: return {PatcherPayload(), PatcherPath, 0700, "the patching tool"};
        case PayloadKind::loader: return {LoaderPayload(), LoaderPath, 0600, "the boot loader"};
        case PayloadKind::sector_zero_template:
            break;
    }
    return {TemplatePayload(), TemplatePath, 0600, "the sector-zero template"};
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

const std::string& TempFolder() { return temp_folder(); }

Outcome WritePayload(PayloadKind kind) { return write_payload(target_of(kind)); }

std::string PatcherLogPath() { return temp_folder().empty() ? std::string() : temp_folder() + "/patcher.log"; }

}  // namespace installer

using namespace installer;

int MakeTempFileNames() {
    ClearFailure();
    if (!TempFolder().empty()) DeleteTempFiles();  // a second set replaces the first
    clear_names();
    Outcome why = make_names();
    if (!why.empty()) {
        DeleteTempFiles();
        clear_names();
    }
    return Report(why);
}

int ExtractPayload(int kind) {
    ClearFailure();
    const std::optional<PayloadKind> known = payload_kind(kind);
    if (!known) return Report("there is no payload of kind " + std::to_string(kind));
    return Report(WritePayload(*known));
}

// The names stay as they are; a second call finds nothing left to remove.
void DeleteTempFiles() {
    std::string& folder = temp_folder();
    if (folder.empty()) return;
    // Names are removed only inside the folder this run made: were its path
    // to lead elsewhere now (a link put in its place), the names would be
    // someone else's files.
    if (!temp_folder_identity() || platform::folder_identity(folder) != temp_folder_identity()) {
        std::fprintf(stderr, "quorbel-installer: the temporary folder %s is no longer the one this run made; "
                     "nothing in it was removed\n", folder.c_str());
        folder.clear();
        return;
    }
    for (const std::string& name : created_names()) remove_quietly(name);
    remove_quietly(PatcherLogPath());
    if (!platform::remove_folder(folder))
        std::fprintf(stderr, "quorbel-installer: cannot remove the temporary folder %s: %s\n", folder.c_str(),
                     SystemReason().c_str());
    folder.clear();
}
