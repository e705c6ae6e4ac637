// The device record of skarpel: everything one run knows about the attached
// iPod, and the operations on it.  One record per run, a local of main,
// passed by address to every operation; the disk layer under it is the
// platform's raw-disk access, so the same logic works on a disk image file.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

#include "platform/disk_claim.h"
#include "platform/drive_table.h"
#include "platform/raw_disk.h"

// Image types of the firmware directory.  IMAGE_UNKNOWN is ours: an entry
// whose tag is none of the four gets a type of its own, with its own name.
enum image_type_t {
    IMAGE_OSOS = 0,
    IMAGE_RSRC = 1,
    IMAGE_AUPD = 2,
    IMAGE_HIBE = 3,
    IMAGE_UNKNOWN = 4,
};

// Sources of a boot loader or firmware image.
enum file_type_t {
    IPOD_FILE = 0,       // .ipod file: 8-byte header, then the payload
    BIN_FILE = 1,        // .bin file: the payload alone
    BUILTIN_LOADER = 2,  // the model's built-in boot loader
};

inline constexpr int MAX_IMAGES = 10;
inline constexpr int MAX_PARTITIONS = 4;
inline constexpr int DISK_NAME_SIZE = 4096;
inline constexpr uint32_t BUFFER_SIZE = 0x800000;  // the one transfer buffer, 8 MiB

struct image_entry {
    int type;
    uint32_t id;
    uint32_t devOffset;
    uint32_t len;
    uint32_t addr;
    uint32_t entryOffset;
    uint32_t chksum;
    uint32_t vers;
    uint32_t loadAddr;
};

struct partition_info {
    uint32_t start;  // first sector; 0 means the slot holds no partition
    uint32_t size;   // length in sectors
    int type;        // MBR type byte; for an Apple map 0 firmware, -1 HFS
};

struct ipod_device {
    platform::DiskHandle handle = platform::kInvalidDiskHandle;
    char disk_name[DISK_NAME_SIZE] = {};
    // The drive disk_name stands for, resolved once where the name entered
    // (ipod_set_drive); every open and reopen uses it.  A caller that only
    // wrote disk_name gets it resolved at each ipod_open, and the reopen
    // uses what that open resolved.
    platform::DriveLocation drive;
    bool drive_set = false;       // by ipod_set_drive: kept for the whole run
    bool drive_resolved = false;  // by ipod_open for a caller that only named the disk
    std::string drive_resolved_from;
    // Drives the last scan could not open for want of permission, and the
    // system's reason for the last of them.
    int scan_denied = 0;
    int scan_denied_reason = 0;
    int sector_size = 0;
    image_entry directory[MAX_IMAGES] = {};
    int nimages = 0;
    int diroffset = 0;
    // Byte positions on the device.  Kept in 64 bits so that no product of a
    // sector number and the sector size can wrap to a wrong place on the disk.
    uint64_t fw_start = 0;
    uint64_t fw_offset = 0;
    partition_info partitions[MAX_PARTITIONS] = {};
    int model_num = 0;
    const char* model_code = nullptr;
    const char* model_name = nullptr;
    int is_macpod = 0;
    const unsigned char* loader_image = nullptr;
    int loader_len = 0;
};

// Process-wide state: the one transfer buffer and the verbosity counter.
extern unsigned char* sector_buffer;
extern int verbose;

// Device record and raw disk access.
int ipod_alloc_buffer(unsigned char** slot, int bufsize);
// Makes `drive` the record's drive and its name the record's disk_name.  A
// name that does not fit disk_name is refused (every open then fails with
// ENAMETOOLONG), never shortened.
void ipod_set_drive(ipod_device* ipod, const platform::DriveLocation& drive);
// Resolves a drive name (a Windows-style name or a path) into the record.
void ipod_set_drive_name(ipod_device* ipod, const std::string& name);
int ipod_open(ipod_device* ipod, int silent);
// Takes the disk's claim for the whole run of a writing action
// (platform/disk_claim.h): 0 when held, else -1 after saying who holds it.
int ipod_claim(ipod_device* ipod, platform::DiskClaim* claim);
int ipod_reopen_rw(ipod_device* ipod);
int ipod_close(ipod_device* ipod);
int ipod_seek(ipod_device* ipod, int64_t offset);
int ipod_read(ipod_device* ipod, void* buf, int64_t nbytes);
int ipod_write(ipod_device* ipod, const void* buf, int64_t nbytes);
int lock_volume(platform::DiskHandle handle);
int unlock_volume(platform::DiskHandle handle);
void print_error(const char* prefix);

// Partition table.
int read_partinfo(ipod_device* ipod, int silent);
void display_partinfo(ipod_device* ipod);
const char* get_parttype(int pt);
uint32_t be2int(const unsigned char* buf);

// Firmware partition directory and model table.
int read_directory(ipod_device* ipod);
int getmodel(ipod_device* ipod, uint32_t ipod_version);
int list_images(ipod_device* ipod);
uint32_t le2int(const unsigned char* buf);
void int2le(uint32_t val, unsigned char* addr);
uint16_t le2ushort(const unsigned char* buf);

// Boot-loader insertion and removal.
int add_bootloader(ipod_device* ipod, const char* filename, int type);
int delete_bootloader(ipod_device* ipod);
int diskmove(ipod_device* ipod, uint32_t delta);
// Finishes an image move that an earlier run left unfinished, as the move's
// record in the firmware partition's last sector describes it, and rereads
// the directory.  0 when there was none or it is finished; -1 after its own
// "[ERR]  " line, with nothing else written.  Every action that writes to the
// firmware partition runs this first.
int finish_interrupted_move(ipod_device* ipod);
// Says on standard error when the disk holds an unfinished move; reads only.
void report_interrupted_move(ipod_device* ipod);
// The action --finish-move: finish_interrupted_move and nothing else, with an
// "[INFO] " line that says whether there was a move and that it is finished.
// 0 when there was none or it is finished; -1 when it could not be finished.
int finish_move_action(ipod_device* ipod);
int64_t filesize(int fd);

// Partition and firmware image transfer.
int read_partition(ipod_device* ipod, int outfile);
int write_partition(ipod_device* ipod, int infile);
int read_firmware(ipod_device* ipod, const char* filename);
int write_firmware(ipod_device* ipod, const char* filename, int type);
void int2be(uint32_t val, unsigned char* addr);

// Device scan.
int ipod_scan(ipod_device* ipod);

// The region every writing action owns: partition 0, from fw_start for
// partitions[0].size sectors.  Returns 0 when [offset, offset + length) lies
// inside it, else prints an "[ERR]  " line naming what would be written
// (`what`) and returns -1.  No action writes a byte before this check passed.
int check_inside_partition0(ipod_device* ipod, uint64_t offset, uint64_t length, const char* what);
// The region --restore owns: the system area, from byte 0 up to area_end and
// never past the start of the data partition (partition 1) of the disk's own
// table.  Same results as above.
int check_inside_system_area(ipod_device* ipod, uint64_t offset, uint64_t length, uint64_t area_end,
                             const char* what);

// --restore: puts back the system area from a backup folder (a manifest and
// the system area's bytes) after checking both and the disk; 0 on success,
// -1 after its own "[ERR]  " lines.  The device is open for writing.
int restore_system_area(ipod_device* ipod, const char* folder);
// Why a backup of the disk with one serial is not restored onto a disk with
// another, naming both; empty when they agree or either is unknown.
std::string serial_refusal(const std::string& backup_serial, const std::string& disk_serial,
                           const std::string& folder, const std::string& disk_name);
