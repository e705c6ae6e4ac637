/*
 * Keeps one text file per install, and describes the target disk in a line. open() finds the
 * invoking user's folder, claims a file name nobody has used and writes the heading. Text then
 * goes through line(), except the raw chunks that attach() copies from another file. close() adds
 * the finishing time and syncs. While no file is open the writing calls do nothing, so an install
 * can go on without a log and needs no tests of its own.
 */
#include "installer/install_log.h"

#include <cerrno>
#include <cstdio>

#include "installer/engine_internal.h"
#include "platform/block_disks.h"
#include "platform/drive_kind.h"

namespace installer {
namespace {

constexpr int kMostSameSecond = 100;  // installs started within one second
constexpr size_t kToolOutputChunk = 64 * 1024;

std::string or_unknown(const std::string& value) { return value.empty() ? "unknown" : value; }

std::string seconds(std::chrono::steady_clock::duration took) {
    char text[32];
    std::snprintf(text, sizeof text, "%.3f s", std::chrono::duration<double>(took).count());
    return text;
}

}  // namespace

std::string DiskIdentity(const platform::DriveLocation& drive) {
    std::string vendor, model, serial;
    int64_t size = -1;
    if (auto facts = platform::describe_block_disk(drive.path)) {
        vendor = facts->vendor;
        model = facts->model;
        serial = facts->serial;
        size = facts->size;
    } else {
        // A path that is not described as a block disk still gets its size from the file length;
        // the three names stay empty and print as "unknown".
        size = platform::file_length(drive.path);
    }
    return drive.path + " (vendor " + or_unknown(vendor) + ", model " + or_unknown(model) + ", serial " +
           or_unknown(serial) + ", " + (size >= 0 ? WithCommas(static_cast<uint64_t>(size)) + " bytes" : "size unknown") +
           ")";
}

InstallLog::~InstallLog() { close(); }

bool InstallLog::open(const std::string& base_relative) {
    // The object holds one file and one folder, so an earlier log is finished before their handles
    // are replaced.
    close();
    user_ = platform::invoking_user();
    folder_ = platform::open_user_folder(user_, platform::UserBase::state, base_relative);
    if (!folder_) {
        problem_ = folder_.problem;
        return false;
    }
    const auto started = std::chrono::system_clock::now();
    const std::string stem = "install-" + UtcTimeName(started, true);
    // The first try uses the plain name, later ones "-2" up to "-100". Only EEXIST leads to
    // another try: a different error, such as a missing permission, would not go away with a new
    // name.
    for (int attempt = 1; attempt <= kMostSameSecond && !is_open(); ++attempt) {
        std::string name = stem;
        if (attempt > 1) name += '-' + std::to_string(attempt);
        name += ".log";
        file_ = platform::create_user_file(folder_, user_, name);
        if (is_open()) path_ = platform::entry_path(folder_, name);
        else if (errno != EEXIST) break;
    }
    if (!is_open()) {
        // The message is put together before the folder is closed, because it needs the folder's
        // path and the error left by the failed creation.
        problem_ = "cannot create a log in " + folder_.path + ": " + SystemReason().text;
        platform::close_user_folder(folder_);
        return false;
    }
    line("quorbel-installer install log");
    line("started: " + UtcTimeName(started, false));
    line("user: " + user_.name + " (uid " + std::to_string(user_.uid) + ")" +
         (user_.acting_for_other ? ", the installer running as root for this user" : ""));
    return true;
}

void InstallLog::line(const std::string& text) {
    if (!is_open()) return;
    // The line end is joined on first, so that text and line end go out in one write.
    const std::string whole = text + "\n";
    platform::write_file(file_, whole.data(), whole.size());
}

void InstallLog::step(const std::string& name, bool succeeded, std::chrono::steady_clock::duration took,
                      const std::string& why) {
    line("step " + name + ": " + (succeeded ? "ok" : "failed") + " (" + seconds(took) + ")" +
         (why.empty() ? "" : ": " + why));
}

void InstallLog::attach(const std::string& title, const std::string& file_path) {
    if (!is_open()) return;
    line("--- " + title + " ---");
    platform::FileHandle source = platform::open_file(file_path, platform::FileMode::read);
    if (source == platform::kInvalidFileHandle) {
        line("(cannot be read: " + SystemReason().text + ")");
    } else {
        std::string chunk(kToolOutputChunk, '\0');
        // Starts true so that an empty file adds no blank line. Otherwise the last byte of the
        // latest chunk decides, and a missing line end is supplied so that the closing mark stands
        // on its own line.
        bool ends_in_line_end = true;
        for (int64_t got; (got = platform::read_file(source, chunk.data(), chunk.size())) > 0;) {
            platform::write_file(file_, chunk.data(), static_cast<size_t>(got));
            ends_in_line_end = chunk[static_cast<size_t>(got) - 1] == '\n';
        }
        platform::close_file(source);
        if (!ends_in_line_end) line("");
    }
    line("--- end of " + title + " ---");
}

void LogPatcherOutput(InstallLog& log, const InstallSession& session) {
    const std::string tool_log = PatcherLogPath(session);
    // An empty path means there is no tool output to copy, and the log then gets no marks either.
    if (!tool_log.empty()) log.attach("output of the patching tool", tool_log);
}

// The finishing line must come before the sync to be made lasting with the rest, and the folder is
// closed last because the sync uses it. Resetting the handle lets the destructor call this again
// after an explicit close without a second finishing line.
void InstallLog::close() {
    if (is_open()) {
        line("finished: " + UtcTimeName(std::chrono::system_clock::now(), false));
        platform::sync_user_file(folder_, file_);
        platform::close_file(file_);
        file_ = platform::kInvalidFileHandle;
    }
    if (folder_) platform::close_user_folder(folder_);
}

}  // namespace installer
