// The log every install leaves: which disk it changed, each step with its
// result and duration, the patching tool's whole output, and why it failed.
//
// It is kept in the user's state folder, quorbel/ below $XDG_STATE_HOME
// (~/.local/state/quorbel/), the invoking user's when the installer runs as
// root through sudo or pkexec, one file per install named by the UTC time it
// started ("install-2026-12-15T11-00-12Z.log"; "-2", "-3" ... follow when two
// installs start in the same second).  A log that cannot be made is said on
// standard error; the install goes on without it.
#pragma once

#include <chrono>
#include <string>

#include "installer/install_session.h"
#include "platform/files.h"
#include "platform/user_folders.h"

namespace installer {

// The disk an install will change, in one line for the person at the
// machine: device node, vendor, model, serial and size.
std::string DiskIdentity(const platform::DriveLocation& drive);

class InstallLog {
public:
    InstallLog() = default;
    ~InstallLog();
    InstallLog(const InstallLog&) = delete;
    InstallLog& operator=(const InstallLog&) = delete;

    // Makes the log file and writes its heading; false (and `problem` says
    // why) when it cannot be made.  `base_relative` is the folder below the
    // user's state folder.
    bool open(const std::string& base_relative = "quorbel");
    bool is_open() const { return file_ != platform::kInvalidFileHandle; }
    const std::string& path() const { return path_; }
    const std::string& problem() const { return problem_; }

    void line(const std::string& text);
    // "step NAME: ok (0.012 s)" or "step NAME: failed (0.012 s): why".
    void step(const std::string& name, bool succeeded, std::chrono::steady_clock::duration took,
              const std::string& why);
    // The whole of a file (the patching tool's output) between two marks.
    void attach(const std::string& title, const std::string& file_path);
    // Makes what was written lasting and closes the log.
    void close();

private:
    platform::InvokingUser user_;
    platform::UserFolder folder_;
    platform::FileHandle file_ = platform::kInvalidFileHandle;
    std::string path_;
    std::string problem_;
};

// The patching tool's whole output, from its log in the private folder,
// into the install's log (before the temporary files are deleted).
void LogPatcherOutput(InstallLog& log, const InstallSession& session);

}  // namespace installer
