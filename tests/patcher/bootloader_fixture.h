// The fixture of the boot-loader and transfer tests: an iPod image built by
// the fixture builder, opened the way main opens it (open, partition table,
// directory, model, reopen for writing), with helpers that read the disk's
// bytes back and prove that nothing changed outside the regions an action owns.
#pragma once

#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "patcher/bootloader.h"
#include "patcher/firmware_directory.h"
#include "patcher/image_move.h"
#include "patcher/partition_table.h"
#include "patcher/transfer.h"
#include "platform/test_hooks/fault_plan.h"
#include "tests/patcher/skarpel_run.h"
#include "tests/support/captured_output.h"
#include "tests/support/disk_bytes.h"
#include "tests/support/expected_output.h"
#include "tests/support/ipod_image.h"
#include "tests/support/temp_dir.h"

namespace writer_test {

using testsupport::align_up;
using testsupport::byte_sum;
using testsupport::get_le32;
using testsupport::IpodImageSpec;

using testsupport::capture;
using testsupport::Output;

// A byte range of the disk: [offset, offset + length).
struct Region {
    uint64_t offset, length;
};

// Directory entry field offsets.
inline constexpr size_t kDevOffset = 0x0C, kLen = 0x10, kEntryOffset = 0x18, kChksum = 0x1C, kLoadAddr = 0x24;
inline constexpr uint64_t kMiB = 1 << 20;

// Partition 0 of the compact Video iPod: 12288 sectors of 2048 bytes (24 MiB)
// from sector 63, followed by a 4 MiB data partition.
inline constexpr uint32_t kFwSectors = 12288;
inline constexpr uint32_t kDataStart = 63 + kFwSectors, kDataSectors = 2048;

// The Video iPod of the fixture builder with a smaller firmware partition, so
// that whole-disk comparisons stay quick: image 0 at devOffset 0x4800 with
// `len`, images 2..4 back to back from `image1`.
inline IpodImageSpec video_spec(uint32_t len = 900000, uint32_t image1 = 0xF0000) {
    IpodImageSpec spec = testsupport::video_ipod_spec();
    spec.partitions = {{63, kFwSectors, 0x00, "Apple_MDFW"}, {kDataStart, kDataSectors, 0x0B, "Apple_HFS"}};
    spec.total_bytes = uint64_t{kDataStart + kDataSectors} * spec.sector_size;
    spec.images[0].devOffset = 0x4800;
    spec.images[0].len = len;
    uint32_t next = image1;
    for (size_t i = 1; i < spec.images.size(); i++) {
        spec.images[i].devOffset = next;
        next = static_cast<uint32_t>(align_up(uint64_t{next} + spec.images[i].len, spec.sector_size));
    }
    return spec;
}

class WriterFixture : public skarpel_test::SkarpelRun {
protected:
    void SetUp() override { image = dir.file("ipod.img"); }

    // Builds the image and opens it as main does before a writing action.
    void build(const IpodImageSpec& spec) {
        layout = testsupport::build_ipod_image(image, spec);
        open_as_main(image + "@" + std::to_string(spec.sector_size));
    }

    // A new run on `drive`, opened as main opens it.
    void open_as_main(const std::string& drive) {
        name_disk(drive);
        Output opened = capture([&] {
            if (ipod_open(&ipod.disk, 0) < 0 || read_partinfo(&ipod, 0) < 0 || read_directory(&ipod) < 0) return -1;
            if (ipod.nimages <= 0 || getmodel(&ipod, ipod.directory[0].vers >> 8) < 0) return -2;
            return ipod_reopen_rw(&ipod.disk);
        });
        ASSERT_EQ(opened.result, 0) << opened.out << opened.err;
    }

    // Both streams of an operation against the case's files in tests/expected/skarpel/.
    void expect_transcript(const std::string& name, const Output& o) const {
        testsupport::expect_output("skarpel/" + name, o.out, o.err, {{dir.path(), "<DIR>"}});
    }

    // A disk step made to fail by the fault plan, and what the action then says.
    struct FaultCase {
        const char* plan;
        std::string out, err;
    };
    // The action fails under the case's plan with the case's words, and
    // writes nothing outside `owned` (what it did before the fault stays).
    void expect_fault_reported(const FaultCase& c, const std::vector<Region>& owned,
                               const std::function<int()>& action) {
        auto outside = digests_outside(owned);
        ASSERT_TRUE(platform::set_fault_plan(c.plan));
        Output o = capture(action);
        platform::clear_fault_plan();
        EXPECT_EQ(o.result, -1);
        EXPECT_EQ(o.out, c.out);
        EXPECT_EQ(o.err, c.err);
        EXPECT_EQ(digests_outside(owned), outside);
    }

    // An input file the action refuses, with its refusal.
    struct RefusedInput {
        std::string file;
        int type;
        std::string err;
    };
    // Each input is refused with its words, and the disk stays as it was.
    void expect_inputs_refused(const std::vector<RefusedInput>& cases,
                               const std::function<int(const char* file, int type)>& action) {
        const std::string before = whole_disk_digest();
        for (const RefusedInput& c : cases) {
            SCOPED_TRACE(c.file);
            Output o = capture([&] { return action(c.file.c_str(), c.type); });
            EXPECT_EQ(o.result, -1);
            EXPECT_EQ(o.err, c.err);
        }
        EXPECT_EQ(whole_disk_digest(), before);
    }

    std::vector<uint8_t> disk(uint64_t offset, size_t length) const {
        return testsupport::read_file_bytes(image, offset, length);
    }
    uint32_t entry(int i, size_t field) const { return get_le32(disk(layout.dir_position + 40 * i + field, 4), 0); }
    uint64_t image_position(int i) const { return layout.fw_offset + ipod.directory[i].devOffset; }

    // Digests of everything outside the regions: equal before and after an
    // action means it wrote nothing anywhere else.
    std::vector<std::string> digests_outside(std::vector<Region> regions) const {
        std::sort(regions.begin(), regions.end(), [](Region a, Region b) { return a.offset < b.offset; });
        std::vector<std::string> digests;
        uint64_t at = 0, end = testsupport::file_size(image);
        for (Region r : regions) {
            if (r.offset > at) digests.push_back(testsupport::digest_of_range(image, at, r.offset - at));
            at = std::max(at, r.offset + r.length);
        }
        if (end > at) digests.push_back(testsupport::digest_of_range(image, at, end - at));
        return digests;
    }
    std::string whole_disk_digest() const {
        return testsupport::digest_of_range(image, 0, testsupport::file_size(image));
    }

    std::string write_file(const std::string& name, const std::vector<uint8_t>& bytes) const {
        std::string path = dir.file(name);
        testsupport::write_whole_file(path, bytes);
        return path;
    }
    // A FIFO with no writer: an input that would block a plain open forever.
    std::string make_fifo(const std::string& name) const {
        std::string path = dir.file(name);
        EXPECT_EQ(::mkfifo(path.c_str(), 0600), 0) << path;
        return path;
    }
    // A .ipod file: big-endian checksum (seed plus byte sum), model code, payload.
    std::string write_ipod_file(const std::string& name, const std::vector<uint8_t>& payload, uint32_t seed,
                                const std::string& code) const {
        std::vector<uint8_t> bytes(8);
        testsupport::put_be32(bytes, 0, seed + byte_sum(payload));
        std::copy(code.begin(), code.end(), bytes.begin() + 4);
        bytes.insert(bytes.end(), payload.begin(), payload.end());
        return write_file(name, bytes);
    }

    std::string image;
    testsupport::IpodImageLayout layout{};
};

}  // namespace writer_test
