// The byte-for-byte comparison of two files' ranges, which the checks of a
// finished install rely on to say the Linux partition is the root image.
#include "tests/support/disk_bytes.h"

#include <gtest/gtest.h>

#include <optional>

#include "tests/support/ipod_image.h"
#include "tests/support/temp_dir.h"

namespace {

// Two files holding the same 3 MiB pattern at different places, so that the
// ranges span several of the comparison's reads and start at other offsets.
class RangeComparison : public ::testing::Test {
protected:
    static constexpr uint64_t kLength = 3u << 20;
    static constexpr uint64_t kPlaceInA = 4096, kPlaceInB = 12345;

    void SetUp() override {
        const std::vector<uint8_t> pattern = testsupport::image_pattern(kLength, 0x5EED);
        testsupport::write_whole_file(a_, std::vector<uint8_t>(kPlaceInA + kLength + 100, 0));
        testsupport::write_whole_file(b_, std::vector<uint8_t>(kPlaceInB + kLength, 0));
        testsupport::write_file_bytes(a_, kPlaceInA, pattern);
        testsupport::write_file_bytes(b_, kPlaceInB, pattern);
    }
    std::optional<uint64_t> compare(uint64_t length = kLength) const {
        return testsupport::first_difference_of_ranges(a_, kPlaceInA, b_, kPlaceInB, length);
    }

    testsupport::TempDir dir_;
    const std::string a_ = dir_.file("a.img"), b_ = dir_.file("b.img");
};

TEST_F(RangeComparison, EqualRangesHaveNoDifference) { EXPECT_EQ(compare(), std::nullopt); }

TEST_F(RangeComparison, NamesTheFirstDifferingByteWhereverItLies) {
    for (const uint64_t at : {uint64_t{0}, uint64_t{1} << 20, (uint64_t{1} << 20) + 7, kLength - 1}) {
        SCOPED_TRACE(at);
        SetUp();
        std::vector<uint8_t> byte = testsupport::read_file_bytes(b_, kPlaceInB + at, 1);
        byte[0] ^= 0x01;
        testsupport::write_file_bytes(b_, kPlaceInB + at, byte);
        byte[0] ^= 0x03;  // a later difference too: the first one counts
        if (at + 1 < kLength) testsupport::write_file_bytes(b_, kPlaceInB + at + 1, byte);
        EXPECT_EQ(compare(), at);
        EXPECT_EQ(compare(at), std::nullopt) << "the bytes before it are the same";
    }
}

TEST_F(RangeComparison, ARangePastAFilesEndIsAnError) {
    EXPECT_THROW(testsupport::first_difference_of_ranges(a_, kPlaceInA, b_, kPlaceInB, kLength + 1), std::runtime_error);
}

}  // namespace
