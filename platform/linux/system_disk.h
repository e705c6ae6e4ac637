// Inside the Linux platform: an open block device or disk image file, as
// the system holds it.  Besides the transfers of every disk it carries what
// only the kernel's side knows: the descriptor of the kernel's exclusive
// claim (the kernel takes some requests, such as re-reading the partition
// table, from the claim's holder only) and whether the disk service opened it.
#pragma once

#include <string>

#include "platform/disk_device.h"

namespace platform {

class SystemDisk : public DiskDevice {
public:
    struct Opened {
        std::string path;
        int descriptor = -1;
        int file_sector_size = 0;
        bool is_block_device = false;
        // A copy of a descriptor handed down ("fd:N"): other copies share its
        // open file, and with it the flock, which is therefore let go explicitly.
        // The kernel's claim is whatever the one who opened it asked for.
        bool shared_file = false;
        // Opened by the system's disk service for a user without the rights to
        // open the device; the claim is asked of the service as well.
        bool through_service = false;
        // Opened for writes that are on the medium when the call returns.
        bool write_through = false;
    };

    explicit SystemDisk(Opened opened) : opened_(std::move(opened)) {}
    ~SystemDisk() override;
    SystemDisk(const SystemDisk&) = delete;
    SystemDisk& operator=(const SystemDisk&) = delete;

    DiskHandle number() const override { return opened_.descriptor; }
    bool lock(std::string* service_words) override;
    bool unlock() override;
    int sector_size() override;
    int64_t size() override;
    int64_t position() override;
    bool seek(int64_t offset) override;
    int64_t read(void* buffer, size_t count) override;
    int64_t write(const void* buffer, size_t count) override;
    bool flush() override;
    SystemDisk* system_disk() override { return this; }

    // The claim's descriptor, or -1 while none is held.
    int claim_descriptor() const { return claim_fd_; }
    const std::string& path() const { return opened_.path; }
    bool opened_through_service() const { return opened_.through_service; }
    bool is_block_device() const { return opened_.is_block_device; }

private:
    bool try_lock(std::string* service_words);
    bool holder_stays() const;

    Opened opened_;
    int claim_fd_ = -1;  // the kernel's exclusive claim on a block device
};

// The system's own kind of a drive (drive_kind.cpp).
DriveKind system_drive_kind(const DriveLocation& drive);

}  // namespace platform
