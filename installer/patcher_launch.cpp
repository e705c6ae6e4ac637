// Runs the patching tool on the iPod: the tool and the boot loader written to
// the private folder, the one-line batch file written (on every system), and
// the tool started with the drive number, "-ab" and the boot loader's file,
// its output kept in a log, while the window stays alive.  On Windows the
// batch file is what runs; on Linux the tool is started directly with the
// batch line's arguments (no shell reads them) and the batch file stays the
// record of the command.
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <vector>

#include "installer/device_io.h"
#include "installer/engine_internal.h"
#include "installer/firmware_layout.h"
#include "installer/install_steps.h"
#include "installer/payload_set.h"
#include "installer/payloads.h"
#include "formats/sector_zero.h"
#include "platform/child_process.h"
#include "platform/disk_service.h"
#include "platform/temp_folder.h"

namespace installer {

using namespace formats::sector_zero;  // the iPod's sector zero and the installed layout
namespace {

constexpr std::chrono::milliseconds kPumpInterval{15};
constexpr int kLastDrive = platform::kInstallerDrives - 1;

// The disk as the tool gets it, the one place its argument is made: the
// drive's number, which names the same entry of the tool's drive table.  A
// user who may not open the iPod has it opened by the system's disk service;
// the tool then inherits that descriptor, held (and locked) by the installer
// while the tool runs, and is told "fd:N" instead.
class DiskForTool {
public:
    ~DiskForTool() { release(); }
    Outcome prepare(const IpodDrive& ipod) {
        if (ipod.number < 0 || ipod.number > kLastDrive)
            return "drive " + std::to_string(ipod.number) + " is not a drive number from 0 to 26";
        argument_ = std::to_string(ipod.number);
        if (!platform::needs_disk_service(ipod)) return {};
        Outcome why = drive_.open(ipod, platform::DiskAccess::read_write);
        if (!why.empty()) return why;
        if (platform::opened_through_disk_service(drive_.handle()))
            argument_ = std::string(platform::kDescriptorPrefix) + std::to_string(drive_.handle());
        return {};
    }
    const std::string& argument() const { return argument_; }
    std::vector<int> handed_down() const {
        if (argument_.rfind(platform::kDescriptorPrefix, 0) != 0) return {};
        return {drive_.handle()};
    }
    void release() { drive_.close(); }

private:
    LockedDrive drive_;
    std::string argument_;
};

// The batch file holds exactly: PatcherPath, " ", the drive (its number, or
// "fd:N" for a disk handed down), " -ab ", LoaderPath, CR LF.
Outcome write_batch_file(const InstallSession& session, const std::string& driveNumber) {
    const std::string line =
        std::string(session.PatcherPath) + " " + driveNumber + " -ab " + session.LoaderPath + "\r\n";
    platform::remove_file(session.BatchPath);
    LockedFile batch;
    if (!batch.open(session.BatchPath, platform::FileMode::create_new) || !batch.write_all(line.data(), line.size()))
        return std::string("cannot write the batch file ") + session.BatchPath + ": " + SystemReason();
    return {};
}

// The command that adds the boot loader, once the batch file is written: the
// batch file itself on Windows, the tool with the batch line's arguments on
// Linux.
Outcome add_loader_command(const InstallSession& session, const std::string& driveNumber,
                           std::vector<std::string>& command) {
    if (Outcome why = write_batch_file(session, driveNumber); !why.empty()) return why;
#ifdef _WIN32
    command = {session.BatchPath};
#else
    command = {session.PatcherPath, driveNumber, "-ab", session.LoaderPath};
#endif
    return {};
}

Outcome cannot_run(const InstallSession& session, const platform::ChildOutcome& outcome) {
    errno = outcome.error;
    Outcome why = "the patching tool cannot be run from " + session.temp_folder + ": " + SystemReason();
    if (outcome.kind == platform::ChildOutcome::Kind::cannot_execute)
        why += " (if the temporary directory is mounted noexec, set TMPDIR to a folder where programs may run)";
    return why;
}

// Runs `command` (its program first) in the private folder.
Outcome run_tool(const InstallSession& session, const std::vector<std::string>& command,
                 platform::ChildOutcome& outcome, const std::vector<int>& handed_down = {}) {
    if (!platform::folder_allows_programs(session.temp_folder))
        return "the temporary directory " + platform::system_temp_directory() + " is on a file system mounted "
               "noexec, so the patching tool cannot run from it; set TMPDIR to a folder where programs may run";
    platform::remove_file(PatcherLogPath(session));
    platform::ChildSpec spec{command, session.temp_folder, PatcherLogPath(session), handed_down, {}};
    // The tool works under the install's claim: it inherits it, and the
    // environment names it.
    if (session.claim) {
        const platform::ClaimHandOver claim = platform::hand_down_claim(*session.claim);
        spec.handed_down.insert(spec.handed_down.end(), claim.handed_down.begin(), claim.handed_down.end());
        if (!claim.environment_entry.empty()) spec.environment.push_back(claim.environment_entry);
    }
    outcome = platform::run_child(spec, [&session] { PumpMessages(session); }, kPumpInterval);
    if (session.claim) platform::renew_claim(*session.claim);
    using Kind = platform::ChildOutcome::Kind;
    if (outcome.kind == Kind::cannot_execute || outcome.kind == Kind::not_started) return cannot_run(session, outcome);
    return {};
}

// The tool says little; the first 64 KiB of its log hold all of it.
std::vector<std::string> log_lines(const InstallSession& session) {
    std::string text(64 * 1024, '\0');
    LockedFile log;
    int64_t got = log.open(PatcherLogPath(session), platform::FileMode::read)
                      ? platform::read_file(log.handle(), text.data(), text.size())
                      : 0;
    text.resize(static_cast<size_t>(std::max<int64_t>(got, 0)));
    std::vector<std::string> lines;
    for (size_t begin = 0; begin < text.size();) {
        size_t end = text.find('\n', begin);
        if (end == std::string::npos) end = text.size();
        lines.push_back(text.substr(begin, end - begin));
        begin = end + 1;
    }
    return lines;
}

// The words of a failed tool, for the user: its exit status or signal, and
// its last error line (the action's summary), its first (the cause) and the
// system's words for a disk call that failed, which come untagged with one
// blank in front (" Error reading from disk: ..."), say why.
std::string tool_words(const platform::ChildOutcome& outcome, const std::vector<std::string>& lines) {
    std::string why = "(";
    if (outcome.kind == platform::ChildOutcome::Kind::killed)
        why += "it was ended by signal " + std::to_string(outcome.signal);
    else
        why += "exit status " + std::to_string(outcome.exit_status);
    auto is_error = [](const std::string& line) { return line.rfind("[ERR]", 0) == 0; };
    auto is_system_error = [](const std::string& line) { return line.size() > 1 && line[0] == ' ' && line[1] != ' '; };
    std::vector<std::string> words;
    auto add = [&words](const std::string& line) {
        if (std::find(words.begin(), words.end(), line) == words.end()) words.push_back(line);
    };
    if (auto last = std::find_if(lines.rbegin(), lines.rend(), is_error); last != lines.rend()) add(*last);
    if (auto first = std::find_if(lines.begin(), lines.end(), is_error); first != lines.end()) add(*first);
    if (auto first = std::find_if(lines.begin(), lines.end(), is_system_error); first != lines.end())
        add(first->substr(1));
    for (size_t i = 0; i < words.size(); ++i) why += (i == 0 ? ": " : "; ") + words[i];
    return why + ")";
}

// What entry 0 of the firmware directory, read back from the disk, shows:
// the boot loader of the carried length, another entry 0, or nothing
// readable (`problem` then says why).
IpodState::Loader read_back_loader(const InstallSession& session, const IpodDrive& ipod, std::string& problem) {
    LockedDrive drive;
    FirmwareDirectory directory;
    Outcome why = drive.open(ipod, platform::DiskAccess::read_only);
    if (why.empty()) why = ReadFirmwareDirectory(drive, kFirmwareFirstSector * kIpodSectorSize, directory);
    if (!why.empty()) {
        problem = why.words();
        return IpodState::Loader::unreadable;
    }
    const FirmwareEntry& main = directory.entries[0];
    const bool added = main.entryOffset != 0 && main.len >= main.entryOffset &&
                       main.len - main.entryOffset == InstallLoader(session).size;
    return added ? IpodState::Loader::added : IpodState::Loader::missing;
}

// Everything up to the tool's end: the payloads, the disk for the tool, the
// command, the tool run.  Every run of the tool on the iPod starts here, so
// that each gets the disk the same way.  The boot loader's run ("-ab" and
// the boot loader's file) goes through the batch file; any other action is
// the tool with the drive and the action's arguments.  Nothing here writes
// to the iPod but the tool.
Outcome start_tool(InstallSession& session, const IpodDrive& ipod, const std::vector<std::string>& action,
                   platform::ChildOutcome& outcome) {
    if (!session.PatcherPath[0] || session.temp_folder.empty()) return "the temporary files have not been made";
    const bool adds_loader = action.empty();
    if (Outcome why = WritePayload(session, PayloadKind::patcher); !why.empty()) return why;
    if (adds_loader)
        if (Outcome why = WritePayload(session, PayloadKind::loader); !why.empty()) return why;
    DiskForTool disk;
    if (Outcome why = disk.prepare(ipod); !why.empty()) return why;
    std::vector<std::string> command;
    if (adds_loader) {
        if (Outcome why = add_loader_command(session, disk.argument(), command); !why.empty()) return why;
    } else {
        command = {session.PatcherPath, disk.argument()};
        command.insert(command.end(), action.begin(), action.end());
    }
    return run_tool(session, command, outcome, disk.handed_down());
}

// The tool is judged by its exit status and by entry 0 read back from the
// disk; its words only explain a failure to the user.
std::optional<InstallFailure> run_patcher(InstallSession& session, const IpodDrive& ipod) {
    platform::ChildOutcome outcome;
    if (Outcome why = start_tool(session, ipod, {}, outcome); !why.empty())
        return FailureOf(session, InstallStep::RunPatcher, why);

    // The log is read on every run, so that a failure makes no more file
    // operations than a success.
    const std::vector<std::string> lines = log_lines(session);
    const bool tool_succeeded = outcome.kind == platform::ChildOutcome::Kind::exited && outcome.exit_status == 0;
    std::string problem;
    const IpodState::Loader loader = read_back_loader(session, ipod, problem);
    if (tool_succeeded && loader == IpodState::Loader::added) {
        session.ipod.loader = IpodState::Loader::added;
        return std::nullopt;
    }
    InstallFailure failure;
    failure.step = InstallStep::RunPatcher;
    failure.kind = FailureKind::patching_tool;
    if (tool_succeeded)
        failure.detail = (loader == IpodState::Loader::missing ? "the patching tool ended without adding the boot loader "
                                                               : "the boot loader the patching tool added cannot be checked ") +
                         tool_words(outcome, lines);
    else
        failure.detail = "the patching tool failed " + tool_words(outcome, lines);
    failure.ipod = session.ipod;
    failure.ipod.loader = loader;
    failure.ipod.loader_read_back = true;
    failure.ipod.read_back_problem = problem;
    return failure;
}

}  // namespace

Outcome RunToolAction(InstallSession& session, const IpodDrive& ipod, const std::vector<std::string>& action,
                      bool& succeeded, std::string& words) {
    platform::ChildOutcome outcome;
    succeeded = false;
    if (Outcome why = start_tool(session, ipod, action, outcome); !why.empty()) return why;
    const std::vector<std::string> lines = log_lines(session);
    succeeded = outcome.kind == platform::ChildOutcome::Kind::exited && outcome.exit_status == 0;
    words = tool_words(outcome, lines);
    return {};
}

// Before anything is written: the tool, written where it will run, starts
// (it only prints its usage for "--help" and touches no disk).
Outcome CheckPatcherStarts(InstallSession& session) {
    if (!session.PatcherPath[0] || session.temp_folder.empty()) return "the temporary files have not been made";
    if (Outcome why = WritePayload(session, PayloadKind::patcher); !why.empty()) return why;
    platform::ChildOutcome outcome;
    return run_tool(session, {session.PatcherPath, "--help"}, outcome);
}

}  // namespace installer

int RunPatcher(installer::InstallSession& session, const installer::IpodDrive& ipod) {
    installer::ClearFailure(session);
    return installer::Report(session, installer::run_patcher(session, ipod));
}
