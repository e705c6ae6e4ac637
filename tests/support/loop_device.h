// A loop device over an image file, for tests that need a real block device
// (for example one with 2048-byte logical sectors). Attached with losetup and
// detached again on every path: by the destructor, and, for anything still
// attached when the process ends normally, by an exit handler.
#pragma once

#include <memory>
#include <string>

#include <gtest/gtest.h>

namespace testsupport {

// Two losetups that look for a free device at once are both given the same
// one; the one that loses holds that device open for a moment before it tries
// the next, and the test that got the device would see it as "another program
// using this disk".  Every `losetup --find` of the tests runs while it holds
// this turn, one lock for the whole machine, so none sees another's losetup.
class LoopAttachTurn {
public:
    LoopAttachTurn();
    ~LoopAttachTurn();
    LoopAttachTurn(const LoopAttachTurn&) = delete;
    LoopAttachTurn& operator=(const LoopAttachTurn&) = delete;

private:
    int fd_ = -1;
};

class LoopDevice {
public:
    // Attaches image_path with `losetup --find --show -b sector_size`.
    // Returns nullptr when loop devices are unavailable (not root, no
    // /dev/loop-control, losetup failing); unavailable_reason() says why.
    static std::unique_ptr<LoopDevice> attach(const std::string& image_path, int sector_size = 2048);
    // Why the last attach() in this thread returned nullptr.
    static std::string unavailable_reason();

    ~LoopDevice();
    LoopDevice(const LoopDevice&) = delete;
    LoopDevice& operator=(const LoopDevice&) = delete;

    const std::string& path() const { return path_; }  // "/dev/loopN"
    // Detaches now (the destructor then does nothing). True when losetup -d succeeded.
    bool detach();

private:
    LoopDevice(std::string path, std::string backing_file)
        : path_(std::move(path)), backing_file_(std::move(backing_file)) {}
    bool still_backed_by_image() const;
    std::string path_;
    std::string backing_file_;  // the image's absolute path, as the kernel reports it
    bool attached_ = true;
};

// The partition devices of a loop device ("/dev/loopNpK"; the kernel does
// not read a loop device's table by itself), removed again before the loop
// device goes.  The device manager may be probing the fresh loop device, so
// adding them is tried again for up to ten seconds while it is refused.
class PartitionDevices {
public:
    explicit PartitionDevices(const std::string& disk);
    ~PartitionDevices();
    PartitionDevices(const PartitionDevices&) = delete;
    PartitionDevices& operator=(const PartitionDevices&) = delete;

    // Whether partition `number` is there as a block device.
    bool has(int number) const;
    // What the last attempt of `partx -a` said, for a skip message.
    const std::string& failure() const { return failure_; }

private:
    std::string disk_;
    std::string failure_;
};

}  // namespace testsupport

// Declares `var` (std::unique_ptr<LoopDevice>) attached to the image, or skips
// the test with the reason. Optional third argument: the sector size.
//   QUORBEL_REQUIRE_LOOP(loop, image_path);
//   QUORBEL_REQUIRE_LOOP(loop, image_path, 512);
#define QUORBEL_REQUIRE_LOOP(var, ...)                                  \
    auto var = ::testsupport::LoopDevice::attach(__VA_ARGS__);          \
    if (!var) GTEST_SKIP() << "loop devices are not available: "        \
                           << ::testsupport::LoopDevice::unavailable_reason()
