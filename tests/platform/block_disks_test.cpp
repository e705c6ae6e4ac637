// Which disks the drive table offers without QUORBEL_DRIVES: the filtering
// over a presented list of disks, and the real lookup on a loop device with a
// mount table and a swap table of the test's own.
#include "platform/block_disks.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "tests/support/disk_bytes.h"
#include "tests/support/loop_device.h"
#include "tests/support/run_program.h"
#include "tests/support/temp_dir.h"

namespace {

using platform::BlockDiskFacts;

BlockDiskFacts disk(const std::string& node, const std::string& bus, bool removable, const std::string& vendor_id,
                    bool system = false) {
    BlockDiskFacts facts;
    facts.node = node;
    facts.bus = bus;
    facts.removable = removable;
    facts.vendor_id = vendor_id;
    facts.holds_system_file_system = system;
    return facts;
}

TEST(IpodCandidates, OnlyUsbRemovableOrAppleDisksAndNeverASystemDisk) {
    struct Case {
        BlockDiskFacts facts;
        bool offered;
    } cases[] = {
        {disk("/dev/sda", "ata", false, ""), false},           // the machine's own disk
        {disk("/dev/nvme0n1", "nvme", false, ""), false},
        {disk("/dev/sdc", "usb", false, "05ac"), true},        // an iPod
        {disk("/dev/sdd", "usb", false, "0781"), true},        // any USB disk
        {disk("/dev/sde", "", true, ""), true},                // removable media
        {disk("/dev/sdf", "scsi", false, "05ac"), true},       // Apple's vendor id on another bus
        {disk("/dev/sdg", "usb", true, "05ac", true), false},  // a USB disk the system runs from
        {disk("/dev/loop3", "", false, ""), false},
    };
    for (const Case& c : cases) EXPECT_EQ(platform::could_be_ipod(c.facts), c.offered) << c.facts.node;
}

TEST(IpodCandidates, ComeInNaturalNameOrder) {
    const auto nodes = platform::ipod_candidate_nodes({disk("/dev/sdaa", "usb", false, ""),
                                                       disk("/dev/sda", "ata", false, ""),
                                                       disk("/dev/sdz", "usb", false, ""),
                                                       disk("/dev/sdb", "usb", false, "", true),
                                                       disk("/dev/sdc", "", true, "")});
    EXPECT_EQ(nodes, (std::vector<std::string>{"/dev/sdc", "/dev/sdz", "/dev/sdaa"}));
}

// A loop device with two partitions, as the real lookup sees it.
class RealLookup : public ::testing::Test {
protected:
    void SetUp() override {
        image_ = scratch_.file("disk.img");
        testsupport::write_whole_file(image_, std::vector<uint8_t>(8u << 20, 0));
        const auto layout = testsupport::run_program({"sfdisk", "--quiet", image_}, "start=2048, size=4096\n"
                                                                                    "start=6144, size=4096\n");
        ASSERT_EQ(layout.exit_status, 0) << layout.err;
    }

    std::string table(const std::string& name, const std::string& text) {
        const std::string path = scratch_.file(name);
        std::ofstream(path) << text;
        return path;
    }

    const platform::BlockDiskFacts* find(const std::vector<BlockDiskFacts>& disks, const std::string& node) {
        for (const BlockDiskFacts& facts : disks)
            if (facts.node == node) return &facts;
        return nullptr;
    }

    testsupport::TempDir scratch_;
    std::string image_;
};

TEST_F(RealLookup, ALoopDeviceIsListedWithItsSizeAndIsNoIpodCandidate) {
    QUORBEL_REQUIRE_LOOP(loop, image_, 512);
    const platform::SystemTables tables{table("mountinfo", ""), table("swaps", "Filename Type Size Used Priority\n")};
    const auto disks = platform::query_block_disks(tables);
    const BlockDiskFacts* facts = find(disks, loop->path());
    ASSERT_NE(facts, nullptr) << loop->path() << " is not listed";
    EXPECT_EQ(facts->size, 8 << 20);
    EXPECT_FALSE(facts->removable);
    EXPECT_NE(facts->bus, "usb");
    EXPECT_FALSE(facts->holds_system_file_system);
    // A loop device cannot look like USB: it is never offered.
    EXPECT_FALSE(platform::could_be_ipod(*facts));
    const auto described = platform::describe_block_disk(loop->path(), tables);
    ASSERT_TRUE(described.has_value());
    EXPECT_EQ(described->node, loop->path());
    EXPECT_EQ(described->size, 8 << 20);
}

TEST_F(RealLookup, ADiskHoldingASystemFileSystemOrSwapIsMarkedAndNeverOffered) {
    QUORBEL_REQUIRE_LOOP(loop, image_, 512);
    // The loop device is attached without partition scanning: its partitions
    // are added the way partx does it, unless the kernel or the device manager
    // has already done so (partx then finds them there and says no).
    const std::string partition = loop->path() + "p1";
    struct stat st {};
    for (int i = 0; i < 50 && ::stat(partition.c_str(), &st) != 0; ++i) {
        if (i % 5 == 0) testsupport::run_program({"partx", "--add", loop->path()});
        ::usleep(100'000);
    }
    ASSERT_EQ(::stat(partition.c_str(), &st), 0) << partition << " did not appear";
    const std::string dev = std::to_string(major(st.st_rdev)) + ":" + std::to_string(minor(st.st_rdev));
    const std::string no_swap = table("swaps", "Filename Type Size Used Priority\n");
    struct Case {
        const char* mount_point;
        bool system;
    } cases[] = {{"/", true}, {"/boot", true}, {"/usr", true}, {"/home", true}, {"/media/music", false}};
    for (const Case& c : cases) {
        const std::string mounts = table("mountinfo", "36 1 " + dev + " / " + c.mount_point +
                                                          " rw - ext4 " + partition + " rw\n");
        const auto facts = platform::describe_block_disk(loop->path(), {mounts, no_swap});
        ASSERT_TRUE(facts.has_value());
        EXPECT_EQ(facts->holds_system_file_system, c.system) << c.mount_point;
        BlockDiskFacts as_usb = *facts;
        as_usb.bus = "usb";
        EXPECT_EQ(platform::could_be_ipod(as_usb), !c.system) << c.mount_point;
    }
    const std::string swap = table("swaps", "Filename Type Size Used Priority\n" + loop->path() +
                                                "p2 partition 2048 0 -2\n");
    const auto facts = platform::describe_block_disk(loop->path(), {table("mountinfo", ""), swap});
    ASSERT_TRUE(facts.has_value());
    EXPECT_TRUE(facts->holds_system_file_system) << "swap on " << loop->path() << "p2";
}

}  // namespace
