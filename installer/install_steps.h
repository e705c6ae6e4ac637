// The steps of one install, as the window's install sequence calls them.
// Each step lives in its own file (discovery, payload store, raw transfers,
// sector zero, patcher launch); this header gathers what the window needs.
//
// Results: 1 for success, 0 for failure.  A failing step has already said why
// on standard error, and InstallFailureReason() holds the same words for the
// window to show.
#pragma once

#include <functional>
#include <string>

// Device discovery: the lowest drive index 0..26 whose first sector carries
// "iPod" at byte 71, or -1.
int FindIpod();
// Why the last FindIpod found no iPod, when it can say more: an iPod
// formatted for the Mac, or disks that this user may not open.  Else empty.
const std::string& IpodNotFoundReason();

// Temporary files, all inside one private folder made for this run.
extern char PatcherPath[500];
extern char LoaderPath[500];
extern char TemplatePath[500];
extern char BackupPath[500];
extern char BatchPath[500];
int MakeTempFileNames();
int ExtractPayload(int kind);
void DeleteTempFiles();

// Sector zero: the template with the iPod's own data-partition entry spliced
// in, after every check that can refuse has passed.
int PrepareSectorZero(const std::string& devicePath);

// Raw transfers.
long long GetFileLength(const std::string& path);
int BackupSectorZero(const std::string& devicePath);
int WriteImageToDevice(int kind, const std::string& devicePath);
int WriteRootImage(int kind, const std::string& devicePath);

// Runs the patching tool on the drive and waits for it with the window alive.
int RunPatcher(const std::string& driveNumber);

// Why the last step failed, in words for the user.
const std::string& InstallFailureReason();

// The window framework's services that the engine uses, as a seam: the window
// layer plugs in the real ones, tests plug in counters.
struct EngineServices {
    std::function<void()> process_messages;    // handle every pending window message
    std::function<std::string()> exe_name;     // full path of the running program
};
void SetEngineServices(EngineServices services);
