// An ordinary user's iPod is opened through the system's disk service.  When
// the service refuses to open it, or to give this process the kernel's claim
// on it, its words come back with the call it refused and stand in what the
// installer says: in brackets after the system's reason, or after
// discovery's.  The user is nobody, the disk a loop device only root may open.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <memory>
#include <string>

#include "installer/device_io.h"
#include "platform/disk_service.h"
#include "tests/installer/engine_fixture.h"
#include "tests/support/loop_device.h"

namespace {

using namespace enginetest;

// A disk service that opens the disk by handing out a copy of a descriptor
// its root parent opened, unless it was given words to refuse with; an
// exclusive open (the kernel's claim) has words of its own.
class ScriptedService final : public platform::DiskService {
public:
    ScriptedService(int granted, std::string open_refusal, std::string claim_refusal)
        : granted_(granted), open_refusal_(std::move(open_refusal)), claim_refusal_(std::move(claim_refusal)) {}

    int open_device(const std::string&, platform::DiskAccess, bool exclusive, std::string& problem) override {
        const std::string& refusal = exclusive ? claim_refusal_ : open_refusal_;
        if (refusal.empty()) return ::fcntl(granted_, F_DUPFD_CLOEXEC, 3);
        problem = refusal;
        errno = EACCES;
        return -1;
    }

    bool rescan(const std::string&, std::string&) override { return false; }

private:
    int granted_;
    std::string open_refusal_;
    std::string claim_refusal_;
};

class DiskServiceRefusal : public ::testing::Test {
protected:
    testsupport::TempDir dir;
    EngineSession session{dir};
    std::string image = dir.file("ipod.img");

    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "needs root to become an ordinary user";
        testsupport::write_whole_file(image, std::vector<uint8_t>(2048, 0));
        std::filesystem::resize_file(image, 4 << 20);
    }

    // `run` as nobody, with the service in place; it opens the loop device
    // `device` with a descriptor of root's.
    std::string said_with_service(const std::string& device, const std::string& open_refusal,
                                  const std::string& claim_refusal, const std::function<std::string()>& run) {
        const int granted = ::open(device.c_str(), O_RDWR | O_CLOEXEC);
        if (granted < 0) return "root cannot open " + device;
        const std::string said = SaidAsNobody([&] {
            platform::use_disk_service(std::make_shared<ScriptedService>(granted, open_refusal, claim_refusal));
            return run();
        });
        ::close(granted);
        return said;
    }
};

TEST_F(DiskServiceRefusal, TheInstallersReasonCarriesTheServicesWords) {
    QUORBEL_REQUIRE_LOOP(loop, image, 2048);
    const std::string& device = loop->path();
    session.set_drives(device);
    struct Case {
        const char* what;
        std::string open_refusal;
        std::string claim_refusal;
        std::string expected;  // the reason's words, then its system error
    };
    const std::vector<Case> cases = {
        {"the open refused", "not allowed to open " + device, "",
         "cannot open " + device + ": Permission denied (not allowed to open " + device + ") 13"},
        {"the claim refused", "", "not allowed to claim " + device,
         "cannot have " + device + " to itself: Permission denied (not allowed to claim " + device + ") 13"},
        {"both allowed", "", "", " 0"},
    };
    for (const Case& c : cases) {
        const std::string said = said_with_service(device, c.open_refusal, c.claim_refusal, [] {
            installer::LockedDrive drive;
            const installer::Outcome why = drive.open(table_drive(0), platform::DiskAccess::read_write);
            return why.words() + " " + std::to_string(why.system_error());
        });
        EXPECT_EQ(said, c.expected) << c.what;
    }
    ASSERT_TRUE(loop->detach());
}

TEST_F(DiskServiceRefusal, DiscoverySaysWhatTheServiceSaid) {
    QUORBEL_REQUIRE_LOOP(loop, image, 2048);
    const std::string& device = loop->path();
    session.set_drives(device);
    const std::string said = said_with_service(device, "not allowed to open " + device, "", [this] {
        return std::to_string(FindIpod(session)) + " " + IpodNotFoundReason(session);
    });
    EXPECT_EQ(said, "-1 the disks could not be opened (Permission denied): not allowed to open " + device);
    ASSERT_TRUE(loop->detach());
}

}  // namespace
