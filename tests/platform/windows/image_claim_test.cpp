// The claim on a disk image file on Windows: a lock far past the file's end
// through a handle opened for writing is what refuses a writer; the claim's
// name, which anyone in the session may make, only names the holder.  The
// other holders here are handles of this process, each its own file object,
// standing for other processes.
#include <windows.h>

#include <cerrno>
#include <fstream>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "platform/disk_claim.h"
#include "tests/support/captured_output.h"
#include "tests/support/temp_dir.h"

namespace {

constexpr unsigned long long kLockStart = 1ull << 62;

// A handle of the file, opened for writing, holding a lock of the claim's byte `byte`.
class HeldLock {
public:
    HeldLock(const std::string& path, DWORD byte) {
        file_ = ::CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING, 0,
                              nullptr);
        OVERLAPPED at{};
        at.Offset = static_cast<DWORD>(kLockStart + byte);
        at.OffsetHigh = static_cast<DWORD>((kLockStart + byte) >> 32);
        locked_ = file_ != INVALID_HANDLE_VALUE &&
                  ::LockFileEx(file_, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &at);
    }
    ~HeldLock() {
        if (file_ != INVALID_HANDLE_VALUE) ::CloseHandle(file_);
    }
    HeldLock(const HeldLock&) = delete;
    HeldLock& operator=(const HeldLock&) = delete;
    bool locked() const { return locked_; }

private:
    HANDLE file_ = INVALID_HANDLE_VALUE;
    bool locked_ = false;
};

// The claim's name made by someone with no lock behind it.
HANDLE squat_name(const std::string& key) {
    return ::CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 4096,
                                ("Local\\quorbel-disk-claim-" + key).c_str());
}

class ImageClaim : public testing::Test {
protected:
    void SetUp() override {
        std::ofstream(image_, std::ios::binary) << std::string(4096, '\0');
        drive_.path = image_;
        drive_.name = image_;
    }

    testsupport::TempDir scratch_;
    const std::string image_ = scratch_.file("ipod.img");
    platform::DriveLocation drive_;
};

TEST_F(ImageClaim, OnlyALockThroughAWritableHandleRefusesAWriter) {
    struct Case {
        const char* held;
        int lock_byte;  // -1: none
        bool refused;
    };
    const Case cases[] = {
        {"nothing", -1, false},
        {"the holder's byte", 0, true},
        {"the byte of a program working under an earlier claim", 5, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.held);
        std::optional<HeldLock> other;
        if (c.lock_byte >= 0) {
            other.emplace(image_, static_cast<DWORD>(c.lock_byte));
            ASSERT_TRUE(other->locked());
        }
        std::optional<platform::DiskProgram> holder;
        errno = 0;
        platform::DiskClaim claim = platform::claim_drive(drive_, &holder);
        EXPECT_EQ(claim.held(), !c.refused);
        if (c.refused) {
            EXPECT_EQ(errno, EBUSY);
        }
    }
}

TEST_F(ImageClaim, ANameWithoutALockIsIgnoredAndSaid) {
    const HANDLE squat = squat_name(platform::claim_key(drive_));
    ASSERT_NE(squat, nullptr);
    std::optional<platform::DiskClaim> claim;
    const testsupport::Output said = testsupport::capture([&] {
        claim.emplace(platform::claim_drive(drive_));
        return 0;
    });
    EXPECT_TRUE(claim->held());
    EXPECT_NE(said.err.find("[INFO] The claim on this disk held by a program that cannot write it"),
              std::string::npos)
        << said.err;
    // The claim taken holds the lock: a second writer is refused, squat or not.
    errno = 0;
    EXPECT_FALSE(platform::claim_drive(drive_).held());
    EXPECT_EQ(errno, EBUSY);
    claim.reset();
    EXPECT_TRUE(platform::claim_drive(drive_).held());
    ::CloseHandle(squat);
}

// A file this process may not open for writing gets no claim from it.  (The
// file is held open by a program that shares it only for reading: the file's
// permissions stop nobody where the tests run as the system's administrator.)
TEST_F(ImageClaim, NoClaimWithoutAHandleForWriting) {
    const HANDLE reader = ::CreateFileA(image_.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0,
                                        nullptr);
    ASSERT_NE(reader, INVALID_HANDLE_VALUE);
    EXPECT_FALSE(platform::claim_drive(drive_).held());
    ::CloseHandle(reader);
    EXPECT_TRUE(platform::claim_drive(drive_).held());
}

}  // namespace
