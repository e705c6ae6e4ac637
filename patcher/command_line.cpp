// skarpel's entry routine: the banner, the command line, the choice of the
// drive (a number given, or a scan that must find exactly one iPod), the
// identification of the device, one action, and the exit status.
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <string>

#include "patcher/bootloader.h"
#include "patcher/command_line.h"
#include "patcher/finish_move.h"
#include "patcher/firmware_directory.h"
#include "patcher/image_move.h"
#include "patcher/input_file.h"
#include "patcher/licence_notice.h"
#include "patcher/partition_table.h"
#include "patcher/restore.h"
#include "patcher/scan.h"
#include "patcher/transfer.h"
#include "platform/drive_table.h"
#include "platform/files.h"
#include "platform/process_info.h"

#ifndef QUORBEL_VERSION
#define QUORBEL_VERSION "(unversioned)"
#endif
#ifndef QUORBEL_INSTALLED_DOC_DIR
#define QUORBEL_INSTALLED_DOC_DIR "/usr/local/share/doc/quorbel"
#endif

namespace {

// Action codes of the option table.
enum action_t {
    ACTION_INSTALL = 1,
    ACTION_INTERACTIVE = 2,
    ACTION_LIST = 4,
    ACTION_DELETE_BOOTLOADER = 5,
    ACTION_ADD_BOOTLOADER = 6,
    ACTION_READ_FIRMWARE = 7,
    ACTION_WRITE_FIRMWARE = 8,
    ACTION_READ_PARTITION = 9,
    ACTION_WRITE_PARTITION = 10,
    ACTION_RESTORE = 11,
    ACTION_FINISH_MOVE = 12,
};

// Exit statuses.  -1 (an unknown firmware version) is 255 to the shell.
// EXIT_FAILED is ours: an action that failed or was refused, so that a
// script (and the installer) can tell it from success.
constexpr int EXIT_DONE = 0;
constexpr int EXIT_USAGE = 1;
constexpr int EXIT_NOT_AN_IPOD = 2;
constexpr int EXIT_NO_PARTITION0 = 3;
constexpr int EXIT_OUTPUT_FILE = 4;
constexpr int EXIT_REOPEN = 5;
constexpr int EXIT_FAILED = 6;
constexpr int EXIT_UNKNOWN_MODEL = 255;

constexpr char kFat32GuideFile[] = "fat32-conversion.md";

struct run_settings {
    int action = ACTION_INTERACTIVE;
    int type = BUILTIN_LOADER;
    const char* filename = nullptr;
};

struct option_row {
    const char* short_name;  // nullptr when the option has no short form
    const char* long_name;
    int action;              // 0: "-v", which leaves the action as it is
    int type;
    bool takes_file;
};

const option_row kOptions[] = {
    {nullptr, "--install", ACTION_INSTALL, BUILTIN_LOADER, false},
    {"-l", "--list", ACTION_LIST, BUILTIN_LOADER, false},
    {"-d", "--delete-bootloader", ACTION_DELETE_BOOTLOADER, BUILTIN_LOADER, false},
    {"-a", "--add-bootloader", ACTION_ADD_BOOTLOADER, IPOD_FILE, true},
    {"-ab", "--add-bootloader-bin", ACTION_ADD_BOOTLOADER, BIN_FILE, true},
    {"-rf", "--read-firmware", ACTION_READ_FIRMWARE, IPOD_FILE, true},
    {"-wf", "--write-firmware", ACTION_WRITE_FIRMWARE, IPOD_FILE, true},
    {"-wfb", "--write-firmware-bin", ACTION_WRITE_FIRMWARE, BIN_FILE, true},
    {"-r", "--read-partition", ACTION_READ_PARTITION, BUILTIN_LOADER, true},
    {"-w", "--write-partition", ACTION_WRITE_PARTITION, BUILTIN_LOADER, true},
    {nullptr, "--restore", ACTION_RESTORE, BUILTIN_LOADER, true},
    {nullptr, "--finish-move", ACTION_FINISH_MOVE, BUILTIN_LOADER, false},
    {"-v", "--verbose", 0, BUILTIN_LOADER, false},
};

void print_banner() {
    std::fprintf(stderr, "skarpel " QUORBEL_VERSION " (Quorbel) - boot-loader patcher for the iPod\n");
}

// "--version": the version line first (scripts read it), then the copyright
// and the licence, on standard output; nothing else is done.
void print_version() {
    std::printf("skarpel " QUORBEL_VERSION " (Quorbel)\n");
    std::fputs(quorbel::kLicenceNotice, stdout);
}

// What DISKNO means differs by system; the rest of the usage text does not.
#ifdef _WIN32
constexpr char kDiskNumberHelp[] =
    "DISKNO is a drive number (e.g. 2): an entry of the drive table, which is the\n"
    "';'-separated list in QUORBEL_DRIVES when that is set, else the computer's\n"
    "disks that could be an ipod (on USB or removable, and never the disk that\n"
    "holds the Windows folder) in the order of Windows' disk numbers, the first\n"
    "being disk 0.  A path works too: C:\\ipod.img@2048 for a disk image with\n"
    "2048-byte sectors.  skarpel will refuse to access a disk unless it can\n"
    "identify it as being an ipod.\n";
#else
constexpr char kDiskNumberHelp[] =
    "DISKNO is a drive number (e.g. 2): an entry of the drive table, which is the\n"
    "':'-separated list in QUORBEL_DRIVES when that is set, else the computer's\n"
    "disks that could be an ipod (on USB, removable or made by Apple, and none\n"
    "that holds the running system) in name order, the first being disk 0.\n"
    "A path works too: /dev/sdc, or ./ipod.img@2048 for a disk image with\n"
    "2048-byte sectors.  skarpel will refuse to access a disk unless it can\n"
    "identify it as being an ipod.\n";
#endif

void print_usage() {
    std::fprintf(stderr,
                 "Usage: skarpel --scan\n"
                 "    or skarpel [DISKNO] [action]\n"
                 "    or skarpel -h | --help | --version\n"
                 "\n"
                 "Where [action] is one of the following options:\n"
                 "        --install\n"
                 "  -l,   --list\n"
                 "  -r,   --read-partition     bootpartition.bin\n"
                 "  -w,   --write-partition    bootpartition.bin\n"
                 "  -rf,  --read-firmware      filename.ipod\n"
                 "  -wf,  --write-firmware     filename.ipod\n"
                 "  -wfb, --write-firmware-bin filename.bin\n"
                 "  -a,   --add-bootloader     filename.ipod\n"
                 "  -ab,  --add-bootloader-bin filename.bin\n"
                 "  -d,   --delete-bootloader\n"
                 "        --restore            backupfolder\n"
                 "        --finish-move\n"
                 "\n"
                 "--restore puts back the system area (everything in front of the data\n"
                 "partition) from a backup folder the installer made before its first write.\n"
                 "-v, --verbose may be added to any action: it prints more detail.\n"
                 "\n"
                 "%s"
                 "\n"
                 "Exit status: 0 done (also --scan, a scan without exactly one ipod and a\n"
                 "declined install), 1 usage or the disk cannot be opened, 2 not an ipod or\n"
                 "the input of -w cannot be opened, 3 no partition 0, 4 the output of -r\n"
                 "cannot be created, 5 the disk cannot be opened for writing, 6 the action\n"
                 "failed or was refused, 255 unknown firmware version.\n"
                 "\n",
                 kDiskNumberHelp);
}

// The conversion guide as installed with the program (<prefix>/bin/skarpel
// beside <prefix>/share/doc/quorbel/), else where the build installs it.
std::string fat32_guide_path() {
    const std::string program = platform::running_program_path();
    const size_t program_slash = program.find_last_of(platform::kPathSeparators);
    if (program_slash != std::string::npos && program_slash > 0) {
        const size_t folder_slash = program.find_last_of(platform::kPathSeparators, program_slash - 1);
        const std::string prefix = folder_slash == std::string::npos ? "." : program.substr(0, folder_slash);
        const std::string beside = prefix + "/share/doc/quorbel/" + kFat32GuideFile;
        if (platform::file_length(beside) > 0) return beside;
    }
    return std::string(QUORBEL_INSTALLED_DOC_DIR) + "/" + kFat32GuideFile;
}

void print_macpod_warning() {
    const char* rule = "[INFO] ************************************************************************\n";
    std::printf("%s", rule);
    std::printf("[INFO] *** WARNING FOR VELKOR USERS\n");
    std::printf("[INFO] *** You must convert this ipod to FAT32 format (aka a \"winpod\")\n");
    std::printf("[INFO] *** if you want to run Velkor.  Velkor WILL NOT work on this ipod.\n");
    std::printf("[INFO] *** See %s\n", fat32_guide_path().c_str());
    std::printf("%s", rule);
}

// One answer line of at most 3 characters; the rest of a longer line stays
// in the input.  False at the end of the input.
bool read_answer(char (&answer)[4]) {
    std::fflush(stdout);
    return std::fgets(answer, sizeof(answer), stdin) != nullptr;
}

void wait_for_enter(const char* prompt) {
    char answer[4];
    std::printf("%s", prompt);
    read_answer(answer);
}

bool is_option(const char* arg, const option_row& row) {
    return (row.short_name && std::strcmp(arg, row.short_name) == 0) || std::strcmp(arg, row.long_name) == 0;
}

// Reads the option part of the command line into `settings`.  False when an
// argument is not in the table or an option lacks its file.
bool parse_options(int argc, char* argv[], int first, run_settings* settings, ipod_device* ipod) {
    for (int i = first; i < argc; i++) {
        const option_row* row = nullptr;
        for (const option_row& candidate : kOptions)
            if (is_option(argv[i], candidate)) row = &candidate;
        if (!row) return false;
        if (row->action == 0) {
            ipod->verbose++;
            continue;
        }
        settings->action = row->action;
        settings->type = row->type;
        if (row->takes_file) {
            if (i + 1 >= argc) return false;
            settings->filename = argv[++i];
        }
    }
    return true;
}

#ifdef _WIN32
constexpr char kWithDiskRights[] = "from a command prompt opened with \"Run as administrator\"";
#else
constexpr char kWithDiskRights[] = "for example: sudo skarpel --scan";
#endif

// After a scan that found nothing: when drives were refused for want of
// permission, that is the likely reason, and the user is told so.  With the
// rights already held, the system's reason is told instead.
void report_scan_permission(const ipod_device* ipod) {
    if (ipod->scan_denied == 0) return;
    if (platform::running_with_disk_rights()) {
        std::fprintf(stderr, "[ERR]  %d disk(s) could not be opened: %s.\n", ipod->scan_denied,
                     platform::error_words(ipod->scan_denied_reason).c_str());
        return;
    }
    std::fprintf(stderr, "[ERR]  %d disk(s) could not be opened: permission denied.\n", ipod->scan_denied);
    std::fprintf(stderr, "[ERR]  skarpel needs to run as %s to open disks (%s).\n", platform::kDiskRightsHolder,
                 kWithDiskRights);
}

// The drive chosen by a scan.  Returns -1 when it found exactly one iPod
// (its drive is then in the record), else the exit status.
int choose_drive_by_scan(ipod_device* ipod, bool no_arguments) {
    int found = ipod_scan(ipod);
    if (found == 1) return -1;
    if (found == 0) {
        std::fprintf(stderr, "[ERR]  No ipods found, aborting\n");
        std::fprintf(stderr, "[ERR]  Please connect your ipod and ensure it is in disk mode\n");
        std::fprintf(stderr, "[ERR]  Please refer to the Velkor manual if you continue to have problems.\n");
        report_scan_permission(ipod);
    } else {
        std::fprintf(stderr, "[ERR]  %d ipods found, aborting\n", found);
        std::fprintf(stderr, "[ERR]  Please connect only one ipod and re-run skarpel.\n");
    }
    if (no_arguments) wait_for_enter("\nPress ENTER to exit skarpel :");
    return EXIT_DONE;
}

// Opens the drive and reads what identifies it.  Returns -1 when the device
// is a known iPod ready for an action, else the exit status.  The restore
// needs only the partition table: a firmware partition it left half-written
// must not keep it from being run again.
int identify_device(ipod_device* ipod, int action) {
    if (ipod_open(&ipod->disk, 0) < 0) return EXIT_USAGE;
    std::fprintf(stderr, "[INFO] Reading partition table from %s\n", ipod->disk.name());
    std::fprintf(stderr, "[INFO] Sector size is %d bytes\n", ipod->disk.sector_size);
    if (read_partinfo(ipod, 0) < 0) return EXIT_NOT_AN_IPOD;
    display_partinfo(ipod);
    if (ipod->partitions[0].start == 0) {
        std::fprintf(stderr, "[ERR]  No partition 0 on disk:\n");
        display_partinfo(ipod);
        return EXIT_NO_PARTITION0;
    }
    if (action == ACTION_RESTORE) return -1;
    read_directory(ipod);
    if (ipod->nimages <= 0) {
        std::fprintf(stderr, "[ERR]  Failed to read firmware directory - nimages=%d\n", ipod->nimages);
        return EXIT_USAGE;
    }
    if (getmodel(ipod, ipod->directory[0].vers >> 8) < 0) {
        std::fprintf(stderr, "[ERR] Unknown version number in firmware (%08x)\n", ipod->directory[0].vers);
        return EXIT_UNKNOWN_MODEL;
    }
    std::printf("[INFO] Ipod model: %s (\"%s\")\n", ipod->model_name, ipod->is_macpod ? "macpod" : "winpod");
    if (ipod->is_macpod) print_macpod_warning();
    std::fflush(stdout);
    return -1;
}

// The actions that write a file of their own.
bool writes_output_file(int action) { return action == ACTION_READ_PARTITION || action == ACTION_READ_FIRMWARE; }

// An output file that is the disk, a part of it, or any name leading there
// would overwrite the very disk being read.  Refused before any open.
bool output_would_destroy_disk(const ipod_device* ipod, const run_settings& settings) {
    if (!writes_output_file(settings.action) || !platform::path_reaches_drive(settings.filename, ipod->disk.drive))
        return false;
    std::fprintf(stderr, "[ERR]  Output file %s is the disk %s or a part of it: writing it would destroy the disk.\n",
                 settings.filename, ipod->disk.drive.name.c_str());
    return true;
}

// The status of an action from its operation's result, with its result line.
int action_result(int result, const char* failure_line) {
    if (result == 0) return EXIT_DONE;
    std::fprintf(stderr, "%s", failure_line);
    return EXIT_FAILED;
}

int run_read_partition(ipod_device* ipod, const char* filename) {
    platform::FileHandle fd = platform::open_output_file(filename, 0600, ipod->disk.drive);
    if (fd == platform::kInvalidFileHandle) {
        std::perror(filename);
        return EXIT_OUTPUT_FILE;
    }
    int status = action_result(read_partition(ipod, fd), "[ERR]  --read-partition failed.\n");
    if (status == EXIT_DONE)
        std::fprintf(stderr, "[INFO] Partition extracted to %s.\n", filename);
    else
        remove_partial_output(filename, fd);
    platform::close_file(fd);
    return status;
}

// Refuses an input that is not a regular file or is empty; true when usable.
// A size that could not be had was reported by filesize.
bool usable_input_file(platform::FileHandle fd, const char* filename, int64_t size) {
    if (image_io::check_input_kind(fd, filename) < 0 || size < 0) return false;
    return image_io::check_input_not_empty(size, filename, BIN_FILE) == 0;
}

int run_write_partition(ipod_device* ipod, const char* filename) {
    platform::FileHandle fd = platform::open_file(filename, platform::FileMode::read_any, true);
    if (fd == platform::kInvalidFileHandle) {
        std::perror(filename);
        return EXIT_NOT_AN_IPOD;
    }
    int64_t size = platform::is_regular(fd) ? filesize(fd) : -1;
    // Compared in 64 bits, so a file of 4 GiB and more is never taken for a small one.
    uint64_t partition_bytes =
        static_cast<uint64_t>(ipod->partitions[0].size) * static_cast<uint64_t>(ipod->disk.sector_size);
    int status = EXIT_FAILED;
    if (!usable_input_file(fd, filename, size)) {
        // Refused with its reason; nothing written.
    } else if (static_cast<uint64_t>(size) > partition_bytes) {
        std::fprintf(stderr, "[ERR]  File is too large for firmware partition, aborting.\n");
    } else {
        std::fprintf(stderr, "[INFO] Input file is %" PRId64 " bytes\n", size);
        status = action_result(write_partition(ipod, fd), "[ERR]  --write-partition failed.\n");
        if (status == EXIT_DONE) std::fprintf(stderr, "[INFO] %s restored to partition\n", filename);
    }
    platform::close_file(fd);
    return status;
}

// The reading actions work on the device as opened; every other action first
// reopens it for writing.
bool action_writes(int action) {
    switch (action) {
        case ACTION_LIST:
        case ACTION_READ_FIRMWARE:
        case ACTION_READ_PARTITION: return false;
        default: return true;
    }
}

int install_builtin_loader(ipod_device* ipod) {
    int status = action_result(add_bootloader(ipod, nullptr, BUILTIN_LOADER), "[ERR]  --install failed.\n");
    if (status == EXIT_DONE) std::fprintf(stderr, "[INFO] Bootloader installed successfully.\n");
    return status;
}

int delete_loader(ipod_device* ipod) {
    if (ipod->directory[0].entryOffset == 0) {
        std::fprintf(stderr, "[ERR]  No bootloader detected.\n");
        return EXIT_FAILED;
    }
    int status = action_result(delete_bootloader(ipod), "[ERR]  --delete-bootloader failed.\n");
    if (status == EXIT_DONE) std::fprintf(stderr, "[INFO] Bootloader removed.\n");
    return status;
}

// Every writing action but the restore writes to the firmware partition; an
// image move an earlier run left unfinished is finished first.  The restore
// puts back the whole system area, the move's record with it.
bool writes_firmware_partition(int action) { return action_writes(action) && action != ACTION_RESTORE; }

// Runs one confirmed action on the identified device; returns the exit status.
int run_action(ipod_device* ipod, const run_settings& settings) {
    if (action_writes(settings.action) && ipod_reopen_rw(&ipod->disk) < 0) return EXIT_REOPEN;
    // --finish-move runs the same finishing itself, to say which case it met.
    if (writes_firmware_partition(settings.action) && settings.action != ACTION_FINISH_MOVE &&
        finish_interrupted_move(ipod) < 0)
        return EXIT_FAILED;
    int status = EXIT_DONE;
    switch (settings.action) {
        case ACTION_LIST:
            list_images(ipod);
            report_interrupted_move(ipod);
            break;
        case ACTION_INTERACTIVE:
        case ACTION_INSTALL: status = install_builtin_loader(ipod); break;
        case ACTION_DELETE_BOOTLOADER: status = delete_loader(ipod); break;
        case ACTION_ADD_BOOTLOADER:
            status = action_result(add_bootloader(ipod, settings.filename, settings.type),
                                   "[ERR]  --add-bootloader failed.\n");
            if (status == EXIT_DONE)
                std::fprintf(stderr, "[INFO] Bootloader %s written to device.\n", settings.filename);
            break;
        case ACTION_WRITE_FIRMWARE:
            status = action_result(write_firmware(ipod, settings.filename, settings.type),
                                   "[ERR]  --write-firmware failed.\n");
            if (status == EXIT_DONE) std::fprintf(stderr, "[INFO] Firmware %s written to device.\n", settings.filename);
            break;
        case ACTION_READ_FIRMWARE:
            status = action_result(read_firmware(ipod, settings.filename), "[ERR]  --read-firmware failed.\n");
            if (status == EXIT_DONE) std::fprintf(stderr, "[INFO] Firmware read to file %s.\n", settings.filename);
            break;
        case ACTION_FINISH_MOVE:
            status = action_result(finish_move_action(ipod), "[ERR]  --finish-move failed.\n");
            break;
        case ACTION_READ_PARTITION: return run_read_partition(ipod, settings.filename);
        case ACTION_WRITE_PARTITION: return run_write_partition(ipod, settings.filename);
        case ACTION_RESTORE:
            status = action_result(restore_system_area(ipod, settings.filename), "[ERR]  --restore failed.\n");
            if (status == EXIT_DONE)
                std::fprintf(stderr, "[INFO] System area restored from %s; the data partition was not touched.\n",
                             settings.filename);
            break;
    }
    return status;
}

// The interactive install asks first; any answer but one beginning with a
// lower-case "y" (or the end of the input) declines, which is no failure.
bool confirmed_if_interactive(const run_settings& settings) {
    if (settings.action != ACTION_INTERACTIVE) return true;
    char answer[4];
    std::printf("Do you wish to install the velkor bootloader? (y/n) :");
    return read_answer(answer) && answer[0] == 'y';
}

}  // namespace

std::vector<std::string> skarpel_option_names() {
    std::vector<std::string> names;
    for (const option_row& row : kOptions) {
        if (row.short_name) names.emplace_back(row.short_name);
        names.emplace_back(row.long_name);
    }
    return names;
}

int skarpel_main(int argc, char* argv[]) {
    ipod_device ipod;
    if (argc > 1 && std::strcmp(argv[1], "--version") == 0) {
        print_version();
        return EXIT_DONE;
    }
    print_banner();
    if (argc > 1 && (std::strcmp(argv[1], "-h") == 0 || std::strcmp(argv[1], "--help") == 0)) {
        print_usage();
        return EXIT_USAGE;
    }
    if (ipod_alloc_buffer(&ipod.disk) < 0)
        std::fprintf(stderr, "Failed to allocate memory buffer\n");

    if (argc > 1 && std::strcmp(argv[1], "--scan") == 0) {
        if (ipod_scan(&ipod) == 0) {
            std::fprintf(stderr, "[ERR]  No ipods found.\n");
            report_scan_permission(&ipod);
        }
        return EXIT_DONE;
    }
    int first_option = 1;
    if (argc > 1 && argv[1][0] != '-') {
        // Resolved once, here: every open of the run uses this drive.
        disk_set_argument(&ipod.disk, argv[1]);
        first_option = 2;
    } else {
        int status = choose_drive_by_scan(&ipod, argc == 1);
        if (status >= 0) return status;
    }

    run_settings settings;
    if (!parse_options(argc, argv, first_option, &settings, &ipod)) {
        print_usage();
        return EXIT_USAGE;
    }
    if (output_would_destroy_disk(&ipod, settings)) return EXIT_FAILED;
    // A writer holds the disk's claim from before its first read to its end,
    // so that no other writer of ours changes the disk meanwhile.
    platform::DiskClaim claim;
    if (action_writes(settings.action) && ipod_claim(&ipod.disk, &claim) < 0) return EXIT_USAGE;
    int status = identify_device(&ipod, settings.action);
    if (status >= 0) return status;
    status = confirmed_if_interactive(settings) ? run_action(&ipod, settings) : EXIT_DONE;
    // Early exits leave the device to the system, as the other early exits do.
    if (status == EXIT_OUTPUT_FILE || status == EXIT_REOPEN || status == EXIT_NOT_AN_IPOD) return status;

    ipod_close(&ipod.disk);
    if (settings.action == ACTION_INTERACTIVE) wait_for_enter("Press ENTER to exit skarpel :");
    return status;
}
