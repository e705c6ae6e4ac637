// Inside the Windows platform: an open physical drive or disk image file, as
// the system holds it, with the volumes it locked and the mark that tells
// other copies of our programs that it is held.
#pragma once

#include <windows.h>

#include <string>
#include <vector>

#include "platform/disk_device.h"
#include "platform/windows/system_handles.h"

namespace platform {

class SystemDisk : public DiskDevice {
public:
    struct Opened {
        std::string path;
        DiskHandle number = kInvalidDiskHandle;  // from windows::register_handle
        int file_sector_size = 0;
        bool is_device = false;
    };

    explicit SystemDisk(Opened opened) : opened_(std::move(opened)) {}
    ~SystemDisk() override;
    SystemDisk(const SystemDisk&) = delete;
    SystemDisk& operator=(const SystemDisk&) = delete;

    DiskHandle number() const override { return opened_.number; }
    bool lock(std::string* service_words) override;
    bool unlock() override;
    int sector_size() override;
    int64_t size() override;
    int64_t position() override { return position_; }
    bool seek(int64_t offset) override;
    int64_t read(void* buffer, size_t count) override;
    int64_t write(const void* buffer, size_t count) override;
    bool flush() override;
    SystemDisk* system_disk() override { return this; }

    HANDLE system_handle() const;

private:
    long disk_number() const;
    std::string mark_name() const;
    bool take_mark();
    void release_mark();
    void unlock_volumes();
    bool lock_volumes();
    size_t transfer_unit();
    bool aligned_transfer(size_t count);
    int64_t transfer(windows::Direction direction, void* buffer, size_t count);

    Opened opened_;
    int64_t position_ = 0;
    windows::OwnedHandle own_mark_;  // the named mutex that tells other copies of ours
    std::string mark_name_;
    std::vector<windows::OwnedHandle> locked_volumes_;  // the disk's volumes, locked and dismounted
};

// The system's own kind of a drive (drive_kind.cpp).
DriveKind system_drive_kind(const DriveLocation& drive);

}  // namespace platform
