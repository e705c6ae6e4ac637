#include "tests/support/loop_device.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>

#include "tests/support/run_program.h"

namespace testsupport {
namespace {

thread_local std::string last_reason;

// Every device this process has attached and not yet detached, so that an exit
// (a failed ASSERT, a test that forgot its object) never leaks one.
class AttachedRegistry {
public:
    static AttachedRegistry& instance() {
        static AttachedRegistry* registry = new AttachedRegistry;  // never destroyed: used from atexit
        return *registry;
    }
    void add(const std::string& path) {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!handler_installed_) handler_installed_ = std::atexit(detach_all) == 0;
        paths_.insert(path);
    }
    void remove(const std::string& path) {
        std::lock_guard<std::mutex> lock(mutex_);
        paths_.erase(path);
    }

private:
    static void detach_all() {
        AttachedRegistry& registry = instance();
        std::set<std::string> left;
        {
            std::lock_guard<std::mutex> lock(registry.mutex_);
            left.swap(registry.paths_);
        }
        for (const std::string& path : left) run_program({"losetup", "-d", path});
    }

    std::mutex mutex_;
    std::set<std::string> paths_;
    bool handler_installed_ = false;
};

std::string trimmed(std::string text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
    return text;
}

}  // namespace

std::unique_ptr<LoopDevice> LoopDevice::attach(const std::string& image_path, int sector_size) {
    if (geteuid() != 0) {
        last_reason = "not running as root";
        return nullptr;
    }
    if (access("/dev/loop-control", R_OK | W_OK) != 0) {
        last_reason = "no usable /dev/loop-control";
        return nullptr;
    }
    // Tests attach side by side; two may race for the same free device, so
    // a failed attach is tried again a few times.
    ProgramResult result{};
    for (int attempt = 0; attempt < 5; ++attempt) {
        {
            LoopAttachTurn turn;
            result = run_program({"losetup", "--find", "--show", "-b", std::to_string(sector_size), image_path});
        }
        std::string path = trimmed(result.out);
        if (result.exit_status == 0 && path.rfind("/dev/", 0) == 0) {
            AttachedRegistry::instance().add(path);
            std::error_code ignored;
            std::string backing = std::filesystem::canonical(image_path, ignored).string();
            return std::unique_ptr<LoopDevice>(new LoopDevice(path, backing));
        }
        if (result.exit_status == 0 && !path.empty()) run_program({"losetup", "-d", path});
        usleep(100000);
    }
    last_reason = "losetup failed: " + trimmed(result.err);
    return nullptr;
}

LoopAttachTurn::LoopAttachTurn() {
    const char* folder = ::access("/run/lock", W_OK) == 0 ? "/run/lock" : "/tmp";
    const std::string path = std::string(folder) + "/quorbel-test-losetup.lock";
    fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd_ >= 0)
        while (::flock(fd_, LOCK_EX) != 0 && errno == EINTR) {
        }
}

LoopAttachTurn::~LoopAttachTurn() {
    if (fd_ >= 0) ::close(fd_);
}

std::string LoopDevice::unavailable_reason() { return last_reason; }

// True while the kernel still has this device bound to our image. Checked
// before every retry, so that a retry never detaches a device that another
// test has attached in the meantime.
bool LoopDevice::still_backed_by_image() const {
    std::string name = std::filesystem::path(path_).filename().string();
    std::ifstream file("/sys/block/" + name + "/loop/backing_file");
    std::string backing;
    if (!std::getline(file, backing)) return false;
    return backing.rfind(backing_file_, 0) == 0;  // may end in " (deleted)"
}

bool LoopDevice::detach() {
    if (!attached_) return true;
    attached_ = false;
    bool detached = false;
    // A device still busy for a moment (udev probing it) refuses at first.
    for (int attempt = 0; attempt < 20 && !detached; ++attempt) {
        if (attempt > 0 && !still_backed_by_image()) {
            detached = true;
            break;
        }
        detached = run_program({"losetup", "-d", path_}).exit_status == 0;
        if (!detached) usleep(100000);
    }
    // While another program has the device open (the device manager probing
    // it after a write), the kernel only marks it to be detached at the last
    // close: wait for that, so that the image is free when this returns.
    for (int waited = 0; detached && waited < 200 && still_backed_by_image(); ++waited) usleep(50000);
    AttachedRegistry::instance().remove(path_);
    return detached;
}

LoopDevice::~LoopDevice() {
    try {
        detach();
    } catch (...) {
        // A destructor must not throw (run_program throws only when the
        // system is out of pipes or processes).
    }
}

PartitionDevices::PartitionDevices(const std::string& disk) : disk_(disk) {
    for (int attempt = 0; attempt < 100; ++attempt) {
        const ProgramResult added = run_program({"partx", "-a", disk_});
        if (added.exit_status == 0 || has(1)) return;  // added now, or by the device manager
        failure_ = added.out + added.err + " (exit " + std::to_string(added.exit_status) + ")";
        run_program({"udevadm", "settle", "--timeout=1"});
        ::usleep(100 * 1000);
    }
}

PartitionDevices::~PartitionDevices() { run_program({"partx", "-d", disk_}); }

bool PartitionDevices::has(int number) const {
    struct stat st {};
    const std::string device = disk_ + "p" + std::to_string(number);
    return ::stat(device.c_str(), &st) == 0 && S_ISBLK(st.st_mode);
}

}  // namespace testsupport
