// A test build opens disks and files through the fault plan (fault_plan.h):
// every disk, the system's or one held in memory (memory_drive.h), is
// wrapped by fault_injecting_disk.h, and the file transfers are counted and
// failed here.  A program built for users links
// platform/portable/system_devices.cpp in this file's place.
#include "platform/disk_device.h"
#include "platform/file_transfers.h"
#include "platform/test_hooks/fault_injecting_disk.h"
#include "platform/test_hooks/memory_disk.h"

namespace platform {
namespace {

class HookedDiskOpener final : public DiskOpener {
public:
    std::unique_ptr<DiskDevice> open(const DriveLocation* drive, DiskAccess access,
                                     std::string* service_words) override {
        const FaultAction fault = inject_fault(FaultOp::open);
        if (drive && is_memory_drive(drive->path)) {
            std::unique_ptr<PlanAwareDisk> disk = open_memory_disk(drive->path, access, fault);
            return disk ? with_fault_plan(std::move(disk), access) : nullptr;
        }
        if (fault != FaultAction::proceed) return nullptr;
        std::unique_ptr<DiskDevice> disk = system_disk_opener().open(drive, access, service_words);
        return disk ? with_fault_plan(std::move(disk), *drive, access) : nullptr;
    }

    // A disk held in memory stands for an image file.
    DriveKind kind(const DriveLocation& drive) override {
        if (is_memory_drive(drive.path)) return DriveKind::image_file;
        return system_disk_opener().kind(drive);
    }
};

// The system's file transfers, each asked about first.
class FaultInjectingFiles final : public FileTransfers {
public:
    FileHandle open(const std::string& path, FileMode mode, bool follow_links, unsigned permissions) override {
        if (inject_fault(FaultOp::open) != FaultAction::proceed) return kInvalidFileHandle;
        return system().open(path, mode, follow_links, permissions);
    }

    FileHandle open_output(const std::string& path, unsigned permissions, const DriveLocation& disk) override {
        if (inject_fault(FaultOp::open) != FaultAction::proceed) return kInvalidFileHandle;
        return system().open_output(path, permissions, disk);
    }

    FileHandle open_inside(int folder, const std::string& folder_path, const std::string& name) override {
        if (inject_fault(FaultOp::open) != FaultAction::proceed) return kInvalidFileHandle;
        return system().open_inside(folder, folder_path, name);
    }

    bool seek(FileHandle handle, int64_t offset) override {
        if (inject_fault(FaultOp::seek) != FaultAction::proceed) return false;
        return system().seek(handle, offset);
    }

    int64_t read(FileHandle handle, void* buffer, size_t count) override {
        const FaultAction fault = inject_fault(FaultOp::read);
        if (fault == FaultAction::fail) return -1;
        if (fault == FaultAction::shorten) count = short_count(count, 1);
        const int64_t moved = system().read(handle, buffer, count);
        if (fault == FaultAction::corrupt) corrupt_read(buffer, moved);
        return moved;
    }

    int64_t write(FileHandle handle, const void* buffer, size_t count) override {
        const FaultAction fault = inject_fault(FaultOp::write);
        if (fault == FaultAction::fail) return -1;
        if (fault == FaultAction::shorten) count = short_count(count, 1);
        return system().write(handle, buffer, count);
    }

private:
    static FileTransfers& system() { return system_file_transfers(); }
};

}  // namespace

DiskOpener& disk_opener() {
    static auto* opener = new HookedDiskOpener;  // never destroyed: exit handlers open disks too
    return *opener;
}

FileTransfers& file_transfers() {
    static FaultInjectingFiles transfers;
    return transfers;
}

}  // namespace platform
