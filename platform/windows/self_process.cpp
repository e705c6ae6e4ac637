#include "platform/self_process.h"

#include <windows.h>

#include "platform/windows/system_handles.h"

namespace platform::self_process {

long id() { return static_cast<long>(::GetCurrentProcessId()); }

void set_environment(const char* name, const std::string& value) {
    ::SetEnvironmentVariableA(name, value.c_str());
    _putenv_s(name, value.c_str());  // the C library keeps its own copy
}

void end_at_once() {
    ::TerminateProcess(::GetCurrentProcess(), 137);
    ::ExitProcess(137);  // not reached
}

// Windows has no signal that stops a process from outside it and lets it go
// on later; the operation goes ahead at once.
void pause_until_continued() {}

void append_line(const std::string& path, const std::string& line) {
    const windows::OwnedHandle file(::CreateFileA(path.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                                  nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file) return;
    DWORD written = 0;
    ::WriteFile(file.get(), line.data(), static_cast<DWORD>(line.size()), &written, nullptr);
}

}  // namespace platform::self_process
