#include "platform/test_hooks/fault_injecting_disk.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <new>
#include <vector>

#include "platform/test_hooks/power_cut.h"

namespace platform {
namespace {

// How to undo each deferred write not flushed yet, oldest first.  Never
// destroyed: the power also goes at the end of the process (fault_plan.cpp),
// after the objects made during its run are gone.
std::vector<std::function<void()>>& unflushed_writes() {
    static auto* writes = new std::vector<std::function<void()>>;
    return *writes;
}

// Memory a system disk without the page cache transfers from: page-aligned.
struct AlignedBytes {
    explicit AlignedBytes(size_t size)
        : data(static_cast<unsigned char*>(::operator new(size + kPage, std::align_val_t{kPage}, std::nothrow))) {}
    ~AlignedBytes() { ::operator delete(data, std::align_val_t{kPage}); }
    AlignedBytes(const AlignedBytes&) = delete;
    AlignedBytes& operator=(const AlignedBytes&) = delete;

    static constexpr size_t kPage = 4096;
    unsigned char* data;
};

// Puts `bytes` back at `offset` of the system disk at `home`, through an
// open of its own: the wrapped disk may be closed by the time the power goes.
void put_back(const DriveLocation& home, int64_t offset, const std::vector<unsigned char>& bytes) {
    if (bytes.empty()) return;
    std::unique_ptr<DiskDevice> disk = system_disk_opener().open(&home, DiskAccess::write_only, nullptr);
    AlignedBytes aligned(bytes.size());
    if (!disk || !aligned.data || !disk->seek(offset)) return;
    std::memcpy(aligned.data, bytes.data(), bytes.size());
    disk->write(aligned.data, bytes.size());
    disk->flush();
}

class FaultInjectingDisk final : public DiskDevice {
public:
    FaultInjectingDisk(std::unique_ptr<DiskDevice> inner, PlanAwareDisk* aware, DriveLocation home,
                       DiskAccess access)
        : inner_(std::move(inner)), aware_(aware), home_(std::move(home)),
          deferred_(access == DiskAccess::read_write_deferred) {}

    DiskHandle number() const override { return inner_->number(); }

    bool lock(std::string* service_words) override {
        const FaultAction fault = inject_fault(FaultOp::lock);
        if (aware_) return aware_->lock_with(fault);
        return fault == FaultAction::proceed && inner_->lock(service_words);
    }

    bool unlock() override { return inner_->unlock(); }
    int sector_size() override { return inner_->sector_size(); }
    int64_t size() override { return inner_->size(); }
    int64_t position() override { return inner_->position(); }

    bool seek(int64_t offset) override {
        const FaultAction fault = inject_fault(FaultOp::seek);
        if (aware_) return aware_->seek_with(offset, fault);
        return fault == FaultAction::proceed && inner_->seek(offset);
    }

    int64_t read(void* buffer, size_t count) override {
        const FaultAction fault = inject_fault(FaultOp::read);
        return read_as(fault, errno, buffer, count);
    }

    // The plan is asked now; the read acts on its answer when it runs.
    std::function<int64_t()> begin_read(void* buffer, size_t count) override {
        const FaultAction fault = inject_fault(FaultOp::read);
        const int error = errno;
        return [this, fault, error, buffer, count] { return read_as(fault, error, buffer, count); };
    }

    int64_t write(const void* buffer, size_t count) override {
        const FaultAction fault = inject_fault(FaultOp::write);
        if (aware_) return aware_write(buffer, count, fault);
        if (fault == FaultAction::fail) return -1;
        if (fault == FaultAction::shorten) count = short_count(count, transfer_unit());
        if (buffer && noting_writes()) detail::note_unflushed_write(undo_of_system_write(count));
        return inner_->write(buffer, count);
    }

    bool flush() override {
        const FaultAction fault = inject_fault(FaultOp::flush);
        const bool flushed = aware_ ? aware_->flush_with(fault) : fault == FaultAction::proceed && inner_->flush();
        if (flushed) detail::note_flushed();
        return flushed;
    }

    SystemDisk* system_disk() override { return inner_->system_disk(); }

private:
    // A read as the plan's answer `fault` wants it; a failure leaves the
    // plan's `error`.
    int64_t read_as(FaultAction fault, int error, void* buffer, size_t count) {
        if (aware_) {
            if (fault == FaultAction::fail) errno = error;
            return aware_->read_with(buffer, count, fault);
        }
        if (fault == FaultAction::fail) {
            errno = error;
            return -1;
        }
        if (fault == FaultAction::shorten) count = short_count(count, transfer_unit());
        const int64_t moved = inner_->read(buffer, count);
        if (fault == FaultAction::corrupt) corrupt_read(buffer, moved);
        return moved;
    }

    // The unit a shortened transfer keeps whole: the disk's sector.
    size_t transfer_unit() {
        const int size = inner_->sector_size();
        return size > 0 ? static_cast<size_t>(size) : 1;
    }

    bool noting_writes() const { return deferred_ && detail::power_cut_armed(); }

    // A disk held in memory notes only the writes that changed bytes.
    int64_t aware_write(const void* buffer, size_t count, FaultAction fault) {
        std::function<void()> undo;
        if (fault != FaultAction::fail && noting_writes())
            undo = aware_->undo_of_write(fault == FaultAction::shorten ? short_count(count, transfer_unit()) : count);
        const int64_t moved = aware_->write_with(buffer, count, fault);
        if (undo && moved > 0) detail::note_unflushed_write(std::move(undo));
        return moved;
    }

    // What a write of `count` bytes at the position will replace, read
    // without moving the position, and how to put it back.
    std::function<void()> undo_of_system_write(size_t count) {
        const int64_t at = inner_->position();
        AlignedBytes aligned(count);
        if (at < 0 || !aligned.data) return {};
        const int64_t got = inner_->read(aligned.data, count);
        inner_->seek(at);
        std::vector<unsigned char> before(aligned.data, aligned.data + std::max<int64_t>(got, 0));
        return [home = home_, at, before = std::move(before)] { put_back(home, at, before); };
    }

    std::unique_ptr<DiskDevice> inner_;
    PlanAwareDisk* aware_;  // inner_ itself when it acts on the plan's answer, else nullptr
    DriveLocation home_;  // where a system disk is opened again to put bytes back
    bool deferred_;
};

}  // namespace

std::unique_ptr<DiskDevice> with_fault_plan(std::unique_ptr<DiskDevice> disk, const DriveLocation& home,
                                            DiskAccess access) {
    DriveLocation reopened;
    reopened.path = home.path;
    reopened.file_sector_size = home.file_sector_size;
    reopened.name = home.name;
    return std::make_unique<FaultInjectingDisk>(std::move(disk), nullptr, std::move(reopened), access);
}

std::unique_ptr<DiskDevice> with_fault_plan(std::unique_ptr<PlanAwareDisk> disk, DiskAccess access) {
    PlanAwareDisk* aware = disk.get();
    return std::make_unique<FaultInjectingDisk>(std::move(disk), aware, DriveLocation{}, access);
}

namespace detail {

void note_unflushed_write(std::function<void()> undo) {
    if (power_cut_armed() && undo) unflushed_writes().push_back(std::move(undo));
}

void note_flushed() { unflushed_writes().clear(); }

void forget_unflushed_writes() { unflushed_writes().clear(); }

void lose_unflushed(double share) {
    auto& writes = unflushed_writes();
    const auto lost = static_cast<size_t>(std::ceil(static_cast<double>(writes.size()) * share));
    const size_t keep = writes.size() - std::min(lost, writes.size());
    while (writes.size() > keep) {
        writes.back()();
        writes.pop_back();
    }
    writes.clear();
}

}  // namespace detail
}  // namespace platform
