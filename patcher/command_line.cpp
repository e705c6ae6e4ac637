// skarpel's entry routine: the banner, the command line, the choice of the
// drive (a number given, or a scan that must find exactly one iPod), the
// identification of the device, one action, and the exit status.
#include <fcntl.h>
#include <unistd.h>

#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "patcher/ipod_device.h"

#ifndef QUORBEL_VERSION
#define QUORBEL_VERSION "(unversioned)"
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
};

// Exit statuses.  -1 (an unknown firmware version) is 255 to the shell.
constexpr int EXIT_DONE = 0;
constexpr int EXIT_USAGE = 1;
constexpr int EXIT_NOT_AN_IPOD = 2;
constexpr int EXIT_NO_PARTITION0 = 3;
constexpr int EXIT_OUTPUT_FILE = 4;
constexpr int EXIT_REOPEN = 5;
constexpr int EXIT_UNKNOWN_MODEL = 255;

constexpr char kFat32GuideAddress[] = "https://quorbel.example/docs/fat32-conversion";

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
    {"-v", "--verbose", 0, BUILTIN_LOADER, false},
};

void print_banner() {
    std::fprintf(stderr, "skarpel " QUORBEL_VERSION " (Quorbel) - boot-loader patcher for the iPod\n");
}

void print_usage() {
    std::fprintf(stderr,
                 "Usage: skarpel --scan\n"
                 "    or skarpel [DISKNO] [action]\n"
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
                 "\n"
                 "DISKNO is the number (e.g. 2) Windows has assigned to your ipod's hard disk.\n"
                 "The first hard disk in your computer (i.e. C:\\) will be disk 0, the next disk\n"
                 "will be disk 1 etc.  skarpel will refuse to access a disk unless it\n"
                 "can identify it as being an ipod.\n"
                 "\n");
}

void print_macpod_warning() {
    const char* rule = "[INFO] ************************************************************************\n";
    std::printf("%s", rule);
    std::printf("[INFO] *** WARNING FOR VELKOR USERS\n");
    std::printf("[INFO] *** You must convert this ipod to FAT32 format (aka a \"winpod\")\n");
    std::printf("[INFO] *** if you want to run Velkor.  Velkor WILL NOT work on this ipod.\n");
    std::printf("[INFO] *** See %s\n", kFat32GuideAddress);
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
bool parse_options(int argc, char* argv[], int first, run_settings* settings) {
    for (int i = first; i < argc; i++) {
        const option_row* row = nullptr;
        for (const option_row& candidate : kOptions)
            if (is_option(argv[i], candidate)) row = &candidate;
        if (!row) return false;
        if (row->action == 0) {
            verbose++;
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

// The drive chosen by a scan.  Returns -1 when it found exactly one iPod
// (its name is then in the record), else the exit status.
int choose_drive_by_scan(ipod_device* ipod, bool no_arguments) {
    int found = ipod_scan(ipod);
    if (found == 1) return -1;
    if (found == 0) {
        std::fprintf(stderr, "[ERR]  No ipods found, aborting\n");
        std::fprintf(stderr, "[ERR]  Please connect your ipod and ensure it is in disk mode\n");
        std::fprintf(stderr, "[ERR]  Please refer to the Velkor manual if you continue to have problems.\n");
    } else {
        std::fprintf(stderr, "[ERR]  %d ipods found, aborting\n", found);
        std::fprintf(stderr, "[ERR]  Please connect only one ipod and re-run skarpel.\n");
    }
    if (no_arguments) wait_for_enter("\nPress ENTER to exit skarpel :");
    return EXIT_DONE;
}

// Opens the drive and reads what identifies it.  Returns -1 when the device
// is a known iPod ready for an action, else the exit status.
int identify_device(ipod_device* ipod) {
    if (ipod_open(ipod, 0) < 0) return EXIT_USAGE;
    std::fprintf(stderr, "[INFO] Reading partition table from %s\n", ipod->disk_name);
    std::fprintf(stderr, "[INFO] Sector size is %d bytes\n", ipod->sector_size);
    if (read_partinfo(ipod, 0) < 0) return EXIT_NOT_AN_IPOD;
    display_partinfo(ipod);
    if (ipod->partitions[0].start == 0) {
        std::fprintf(stderr, "[ERR]  No partition 0 on disk:\n");
        display_partinfo(ipod);
        return EXIT_NO_PARTITION0;
    }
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

void install_builtin_loader(ipod_device* ipod) {
    if (add_bootloader(ipod, nullptr, BUILTIN_LOADER) == 0)
        std::fprintf(stderr, "[INFO] Bootloader installed successfully.\n");
    else
        std::fprintf(stderr, "[ERR]  --install failed.\n");
}

int run_read_partition(ipod_device* ipod, const char* filename) {
    int fd = ::open(filename, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) {
        std::perror(filename);
        return EXIT_OUTPUT_FILE;
    }
    if (read_partition(ipod, fd) < 0)
        std::fprintf(stderr, "[ERR]  --read-partition failed.\n");
    else
        std::fprintf(stderr, "[INFO] Partition extracted to %s.\n", filename);
    ::close(fd);
    return EXIT_DONE;
}

int run_write_partition(ipod_device* ipod, const char* filename) {
    int fd = ::open(filename, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        std::perror(filename);
        return EXIT_NOT_AN_IPOD;
    }
    int64_t size = filesize(fd);
    // Compared in 64 bits, so a file of 4 GiB and more is never taken for a small one.
    uint64_t partition_bytes = static_cast<uint64_t>(ipod->partitions[0].size) * static_cast<uint64_t>(ipod->sector_size);
    if (size < 0) {
        std::fprintf(stderr, "[ERR]  --write-partition failed.\n");
    } else if (size == 0) {
        // An empty file writes nothing and says nothing.
    } else if (static_cast<uint64_t>(size) > partition_bytes) {
        std::fprintf(stderr, "[ERR]  File is too large for firmware partition, aborting.\n");
    } else {
        std::fprintf(stderr, "[INFO] Input file is %" PRId64 " bytes\n", size);
        if (write_partition(ipod, fd) < 0)
            std::fprintf(stderr, "[ERR]  --write-partition failed.\n");
        else
            std::fprintf(stderr, "[INFO] %s restored to partition\n", filename);
    }
    ::close(fd);
    return EXIT_DONE;
}

// The reading actions work on the device as opened; every other action first
// reopens it for writing.
bool action_writes(int action, bool confirmed) {
    switch (action) {
        case ACTION_LIST:
        case ACTION_READ_FIRMWARE:
        case ACTION_READ_PARTITION: return false;
        case ACTION_INTERACTIVE: return confirmed;
        default: return true;
    }
}

// Runs one action on the identified device; returns the exit status.
int run_action(ipod_device* ipod, const run_settings& settings) {
    bool confirmed = false;
    if (settings.action == ACTION_INTERACTIVE) {
        char answer[4];
        std::printf("Do you wish to install the velkor bootloader? (y/n) :");
        confirmed = read_answer(answer) && answer[0] == 'y';
        if (!confirmed) return EXIT_DONE;
    }
    if (action_writes(settings.action, confirmed) && ipod_reopen_rw(ipod) < 0) return EXIT_REOPEN;

    switch (settings.action) {
        case ACTION_LIST: list_images(ipod); break;
        case ACTION_INTERACTIVE:
        case ACTION_INSTALL: install_builtin_loader(ipod); break;
        case ACTION_DELETE_BOOTLOADER:
            if (ipod->directory[0].entryOffset == 0)
                std::fprintf(stderr, "[ERR]  No bootloader detected.\n");
            else if (delete_bootloader(ipod) == 0)
                std::fprintf(stderr, "[INFO] Bootloader removed.\n");
            else
                std::fprintf(stderr, "[ERR]  --delete-bootloader failed.\n");
            break;
        case ACTION_ADD_BOOTLOADER:
            if (add_bootloader(ipod, settings.filename, settings.type) == 0)
                std::fprintf(stderr, "[INFO] Bootloader %s written to device.\n", settings.filename);
            else
                std::fprintf(stderr, "[ERR]  --add-bootloader failed.\n");
            break;
        case ACTION_WRITE_FIRMWARE:
            if (write_firmware(ipod, settings.filename, settings.type) == 0)
                std::fprintf(stderr, "[INFO] Firmware %s written to device.\n", settings.filename);
            else
                std::fprintf(stderr, "[ERR]  --write-firmware failed.\n");
            break;
        case ACTION_READ_FIRMWARE:
            if (read_firmware(ipod, settings.filename) == 0)
                std::fprintf(stderr, "[INFO] Firmware read to file %s.\n", settings.filename);
            else
                std::fprintf(stderr, "[ERR]  --read-firmware failed.\n");
            break;
        case ACTION_READ_PARTITION: return run_read_partition(ipod, settings.filename);
        case ACTION_WRITE_PARTITION: return run_write_partition(ipod, settings.filename);
    }
    return EXIT_DONE;
}

}  // namespace

int skarpel_main(int argc, char* argv[]) {
    ipod_device ipod;
    print_banner();
    if (argc > 1 && (std::strcmp(argv[1], "-h") == 0 || std::strcmp(argv[1], "--help") == 0)) {
        print_usage();
        return EXIT_USAGE;
    }
    if (ipod_alloc_buffer(&sector_buffer, BUFFER_SIZE) < 0)
        std::fprintf(stderr, "Failed to allocate memory buffer\n");

    if (argc > 1 && std::strcmp(argv[1], "--scan") == 0) {
        if (ipod_scan(&ipod) == 0) std::fprintf(stderr, "[ERR]  No ipods found.\n");
        return EXIT_DONE;
    }
    int first_option = 1;
    if (argc > 1 && argv[1][0] != '-') {
        std::snprintf(ipod.disk_name, sizeof(ipod.disk_name), "\\\\.\\PhysicalDrive%s", argv[1]);
        first_option = 2;
    } else {
        int status = choose_drive_by_scan(&ipod, argc == 1);
        if (status >= 0) return status;
    }

    run_settings settings;
    if (!parse_options(argc, argv, first_option, &settings)) {
        print_usage();
        return EXIT_USAGE;
    }
    int status = identify_device(&ipod);
    if (status >= 0) return status;
    status = run_action(&ipod, settings);
    if (status != EXIT_DONE) return status;

    ipod_close(&ipod);
    if (settings.action == ACTION_INTERACTIVE) wait_for_enter("Press ENTER to exit skarpel :");
    return EXIT_DONE;
}
