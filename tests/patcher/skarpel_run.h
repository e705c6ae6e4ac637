// The one fixture of the tests that call skarpel's operations: a run's
// record with its transfer buffer made as the entry routine makes it, and its
// disk named by path (with "@N" for an image file's sector size) as the
// command line names it.  A test that needs a second run on the same disk
// starts one (start_run); nothing is left over from the run before.
#pragma once

#include <string>

#include <gtest/gtest.h>

#include "patcher/ipod_device.h"
#include "tests/support/temp_dir.h"

namespace skarpel_test {

// A run's record outside a test fixture (the fuzzers, a helper's own run).
inline void start_run(ipod_device* ipod) {
    ipod_close(&ipod->disk);
    *ipod = ipod_device{};
    if (ipod_alloc_buffer(&ipod->disk) < 0) ADD_FAILURE() << "no transfer buffer";
}

class SkarpelRun : public testing::Test {
protected:
    SkarpelRun() { start_run(); }
    ~SkarpelRun() override { ipod_close(&ipod.disk); }

    // A new run's record: the disk of the last one closed, a fresh buffer.
    void start_run() { skarpel_test::start_run(&ipod); }
    // A new run on the disk at `path`, not yet opened.
    void name_disk(const std::string& path) {
        start_run();
        disk_set_drive_name(&ipod.disk, path);
    }
    // The same, opened for reading as the entry routine opens it first.
    void open_disk(const std::string& path) {
        name_disk(path);
        ASSERT_EQ(ipod_open(&ipod.disk, 0), 0) << path;
    }
    unsigned char* buffer() const { return sector_buffer(&ipod); }

    testsupport::TempDir dir;
    ipod_device ipod;
};

}  // namespace skarpel_test
