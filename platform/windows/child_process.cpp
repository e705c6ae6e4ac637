// Running the patching tool on Windows: a hidden child whose output goes to
// a log file, waited for while the caller's window pumps its messages.  A
// batch file (".bat") is run by the system's command interpreter.
#include "platform/child_process.h"

#include <windows.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "platform/windows/system_handles.h"

namespace platform {
namespace {

// One argument as the C runtime of the child splits its command line:
// quoted, with backslashes before a quote doubled.
std::string quoted(const std::string& argument) {
    if (!argument.empty() && argument.find_first_of(" \t\"") == std::string::npos) return argument;
    std::string text = "\"";
    size_t backslashes = 0;
    for (char c : argument) {
        if (c == '\\') {
            ++backslashes;
            continue;
        }
        text.append(c == '"' ? backslashes * 2 + 1 : backslashes, '\\');
        backslashes = 0;
        text += c;
    }
    text.append(backslashes * 2, '\\');
    return text + "\"";
}

bool ends_with_ignoring_case(const std::string& text, const std::string& ending) {
    return text.size() >= ending.size() &&
           ::lstrcmpiA(text.c_str() + text.size() - ending.size(), ending.c_str()) == 0;
}

// The command interpreter by its full path, never searched for.
std::string command_interpreter() {
    char folder[MAX_PATH];
    UINT length = ::GetSystemDirectoryA(folder, MAX_PATH);
    if (length == 0 || length >= MAX_PATH) return "C:\\Windows\\System32\\cmd.exe";
    return std::string(folder, length) + "\\cmd.exe";
}

void append_arguments(const std::vector<std::string>& argv, std::string* text) {
    for (size_t i = 0; i < argv.size(); ++i) {
        if (i > 0) *text += ' ';
        *text += quoted(argv[i]);
    }
}

struct CommandLine {
    std::string program;
    std::string text;
};

CommandLine command_line_for(const std::vector<std::string>& argv) {
    if (ends_with_ignoring_case(argv[0], ".bat") || ends_with_ignoring_case(argv[0], ".cmd")) {
        // /d: no AutoRun commands; /c: run the file and end with its status.
        std::string text = "cmd.exe /d /c \"";
        append_arguments(argv, &text);
        text += '"';
        return {command_interpreter(), text};
    }
    std::string text;
    append_arguments(argv, &text);
    return {argv[0], text};
}

std::string variable_name(const std::string& entry) { return entry.substr(0, entry.find('=', 1)); }

// This process's environment with the added entries in place of the
// variables of the same names (any letter case), as the block CreateProcess
// takes: sorted by name without regard to case, each entry ended by a zero,
// the block by another.  Empty when nothing is added: the child then gets
// this process's own.
std::vector<char> environment_block(const std::vector<std::string>& additions) {
    if (additions.empty()) return {};
    std::vector<std::string> entries;
    if (char* block = ::GetEnvironmentStringsA()) {
        for (const char* entry = block; *entry; entry += std::strlen(entry) + 1) {
            const std::string text = entry;
            bool replaced = false;
            for (const std::string& addition : additions)
                replaced = replaced || ::lstrcmpiA(variable_name(addition).c_str(), variable_name(text).c_str()) == 0;
            if (!replaced) entries.push_back(text);
        }
        ::FreeEnvironmentStringsA(block);
    }
    entries.insert(entries.end(), additions.begin(), additions.end());
    std::stable_sort(entries.begin(), entries.end(), [](const std::string& a, const std::string& b) {
        return ::lstrcmpiA(variable_name(a).c_str(), variable_name(b).c_str()) < 0;
    });
    std::vector<char> block;
    for (const std::string& entry : entries) block.insert(block.end(), entry.c_str(), entry.c_str() + entry.size() + 1);
    block.push_back('\0');
    return block;
}

}  // namespace

ChildOutcome run_child(const ChildSpec& spec, const std::function<void()>& pump,
                       std::chrono::milliseconds pump_interval) {
    if (spec.argv.empty()) return ChildOutcome::failed_start(EINVAL);
    SECURITY_ATTRIBUTES inherited{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    const windows::OwnedHandle log(::CreateFileA(spec.log_path.c_str(), GENERIC_WRITE, FILE_SHARE_READ, &inherited,
                                                 CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!log) return ChildOutcome::failed_start(windows::set_errno_from_system());
    const windows::OwnedHandle nothing(::CreateFileA("NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                                     &inherited, OPEN_EXISTING, 0, nullptr));
    if (!nothing) return ChildOutcome::failed_start(windows::set_errno_from_system());

    STARTUPINFOA startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES | STARTF_USESHOWWINDOW;
    startup.wShowWindow = SW_HIDE;
    startup.hStdInput = nothing.get();
    startup.hStdOutput = log.get();
    startup.hStdError = log.get();
    CommandLine command = command_line_for(spec.argv);
    std::vector<char> text(command.text.begin(), command.text.end());
    text.push_back('\0');
    std::vector<char> environment = environment_block(spec.environment);
    PROCESS_INFORMATION process{};
    if (!::CreateProcessA(command.program.c_str(), text.data(), nullptr, nullptr, TRUE, CREATE_NO_WINDOW,
                          environment.empty() ? nullptr : environment.data(),
                          spec.working_folder.empty() ? nullptr : spec.working_folder.c_str(), &startup, &process))
        return ChildOutcome::failed_start(windows::set_errno_from_system());
    const windows::OwnedHandle child(process.hProcess);
    const windows::OwnedHandle thread(process.hThread);

    const DWORD interval = static_cast<DWORD>(std::max<long long>(1, pump_interval.count()));
    while (true) {
        if (pump) pump();
        DWORD waited = ::WaitForSingleObject(child.get(), interval);
        if (waited == WAIT_OBJECT_0) break;
        if (waited == WAIT_FAILED) return ChildOutcome::failed_start(windows::set_errno_from_system());
    }
    DWORD status = 0;
    if (!::GetExitCodeProcess(child.get(), &status))
        return ChildOutcome::failed_start(windows::set_errno_from_system());
    ChildOutcome outcome;
    if (status > 0xFF) {
        // A status past a byte is the system's own: the program crashed or was ended.
        outcome.kind = ChildOutcome::Kind::killed;
        return outcome;
    }
    outcome.kind = ChildOutcome::Kind::exited;
    outcome.exit_status = static_cast<int>(status);
    return outcome;
}

}  // namespace platform
