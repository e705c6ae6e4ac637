// What the engine's tests share: a session that points the engine at a test's
// own folder, drives and program file, and builders for the program file with
// a root image appended behind it.
#pragma once

#include <grp.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include <algorithm>
#include <filesystem>
#include <functional>

#include <cstdint>
#include <string>
#include <vector>

#include "installer/build_config.h"
#include "installer/install_steps.h"
#include "formats/sector_zero.h"
#include "platform/drive_table.h"
#include "platform/test_hooks/fault_plan.h"
#include "tests/support/disk_bytes.h"
#include "tests/support/ipod_image.h"
#include "tests/support/run_program.h"
#include "tests/support/temp_dir.h"

namespace enginetest {

using namespace formats::sector_zero;  // the iPod's sector zero and the installed layout

// The payload files the build made (see tests/installer/tests.cmake).
inline std::string payload_file(const std::string& name) { return std::string(QUORBEL_PAYLOAD_DIR) + "/" + name; }
inline std::string template_file() { return payload_file("sector_zero.bin"); }
inline std::string loader_file() { return QUORBEL_LOADER_FILE; }
inline std::string patcher_file() { return payload_file("skarpel_payload"); }
inline std::string root_image_file() { return payload_file("rootfs.img"); }

// Entry `number` of the drive table as discovery makes it the iPod's drive;
// an entry the table lacks is a drive whose every open fails (ENOENT).
inline installer::IpodDrive table_drive(int number) {
    const auto table = platform::drive_table();
    if (number >= 0 && static_cast<size_t>(number) < table.size() && table[number])
        return installer::IpodDriveOf(*table[number], number);
    platform::DriveLocation missing;
    missing.path = missing.name = "no-drive-" + std::to_string(number);
    missing.refusal = ENOENT;
    return installer::IpodDriveOf(missing, number);
}

// The smallest ELF file whose headers say where its program image ends:
// a 64-byte ELF header and nothing else.
inline std::vector<uint8_t> tiny_elf_program() {
    std::vector<uint8_t> elf(64, 0);
    const uint8_t ident[] = {0x7F, 'E', 'L', 'F', 2, 1, 1};
    std::copy(std::begin(ident), std::end(ident), elf.begin());
    testsupport::put_le16(elf, 16, 2);     // executable
    testsupport::put_le16(elf, 18, 0x3E);  // x86-64
    testsupport::put_le32(elf, 20, 1);
    testsupport::put_le16(elf, 52, 64);  // header size
    return elf;
}

// The first 2048 bytes of an ext2 file system of `bytes` with 2048-byte blocks.
inline void put_ext2_superblock(std::vector<uint8_t>& start, uint64_t bytes) {
    testsupport::put_le32(start, 1024 + 4, static_cast<uint32_t>(bytes / 2048));  // blocks
    testsupport::put_le32(start, 1024 + 24, 1);                                   // 1024 << 1
    testsupport::put_le16(start, 1024 + 56, 0xEF53);
}

// A root image of RootImageSize bytes that differs from place to place (so a
// misplaced chunk shows), starting with an ext2 superblock.
inline const std::vector<uint8_t>& synthetic_root_image() {
    static const std::vector<uint8_t> image = [] {
        std::vector<uint8_t> bytes = testsupport::image_pattern(RootImageSize, 77);
        std::fill(bytes.begin() + 1024, bytes.begin() + 2048, 0);
        put_ext2_superblock(bytes, RootImageSize);
        return bytes;
    }();
    return image;
}

// A program file: the tiny ELF program, then the images appended.
inline void write_program(const std::string& path, const std::vector<uint8_t>& appended) {
    std::vector<uint8_t> bytes = tiny_elf_program();
    bytes.insert(bytes.end(), appended.begin(), appended.end());
    testsupport::write_whole_file(path, bytes);
}

// A small payload set in the folder `set` (made): a real ext2 of 600 blocks,
// a boot loader of 5,000 bytes of `loader_byte`, and their SHA256SUMS.
inline void make_small_payload_set(const std::string& set, uint8_t loader_byte = 0x5A) {
    ASSERT_TRUE(std::filesystem::create_directories(set));
    ASSERT_EQ(testsupport::run_program({"mke2fs", "-q", "-F", "-t", "ext2", "-b", "2048", set + "/rootfs.img", "600"})
                  .exit_status,
              0);
    testsupport::write_whole_file(set + "/bootloader.bin", std::vector<uint8_t>(5000, loader_byte));
    ASSERT_EQ(testsupport::run_program({"sh", "-c", "cd '" + set + "' && sha256sum bootloader.bin rootfs.img > SHA256SUMS"})
                  .exit_status,
              0);
}

// A video iPod of `total_bytes` (a sparse file) with its data partition from
// sector 48,195 to the end.
inline testsupport::IpodImageSpec ipod_spec(uint64_t total_bytes = 128ull << 20) {
    return testsupport::video_ipod_spec(total_bytes);
}

// An install session pointed at this test: TMPDIR in the test's folder, the
// drive table, a pump that counts, and the program file; undoes it all at the
// end.  The steps take it as the session they work on.
class EngineSession : public installer::InstallSession {
public:
    explicit EngineSession(const testsupport::TempDir& dir) : tmp_(dir.file("tmp")) {
        std::filesystem::create_directory(tmp_);
        setenv("TMPDIR", tmp_.c_str(), 1);
        // The backup made before the first write goes into the test's folder.
        std::filesystem::create_directory(dir.file("data"));
        setenv("XDG_DATA_HOME", dir.file("data").c_str(), 1);
        unsetenv("SUDO_UID");
        unsetenv("PKEXEC_UID");
        services.process_messages = [this] { ++pumps; };
        services.exe_name = [this] { return program; };
        platform::clear_fault_plan();
    }
    ~EngineSession() {
        DeleteTempFiles(*this);
        platform::clear_fault_plan();
        unsetenv("QUORBEL_DRIVES");
        unsetenv("TMPDIR");
        unsetenv("XDG_DATA_HOME");
    }
    EngineSession(const EngineSession&) = delete;
    EngineSession& operator=(const EngineSession&) = delete;

    void set_drives(const std::string& table) { setenv("QUORBEL_DRIVES", table.c_str(), 1); }
    const std::string& temp_dir() const { return tmp_; }

    int pumps = 0;
    std::string program;

private:
    std::string tmp_;
};

// The fixture of the tests of the install steps: the session, its program
// file carrying the synthetic root image, its temporary file names made, and
// the iPod's image file `disk` (not yet made) in the test's folder.
class EngineTest : public ::testing::Test {
public:
    testsupport::TempDir dir;
    EngineSession session{dir};
    std::string disk = dir.file("ipod.img");

    void SetUp() override {
        session.program = dir.file("program");
        write_program(session.program, synthetic_root_image());
        ASSERT_EQ(MakeTempFileNames(session), 1) << InstallFailureReason(session);
    }
};

// Digest of the first `length` bytes of a file and its size, to show a disk
// unchanged byte for byte.
struct DiskState {
    uint64_t size;
    std::string digest;
    bool operator==(const DiskState&) const = default;
};
inline DiskState disk_state(const std::string& path, uint64_t length) {
    uint64_t size = testsupport::file_size(path);
    return {size, testsupport::digest_of_range(path, 0, std::min(size, length))};
}

// What `run` returns when run by the user nobody, in a child process of this
// root process (the test's own state is left as it is); "child failed: ..."
// when it could not become nobody or did not end by itself.
inline std::string SaidAsNobody(const std::function<std::string()>& run) {
    int said_pipe[2];
    if (::pipe(said_pipe) != 0) return "child failed: no pipe";
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(said_pipe[0]);
        constexpr uid_t kNobody = 65534;
        if (::setgroups(0, nullptr) != 0 || ::setresgid(kNobody, kNobody, kNobody) != 0 ||
            ::setresuid(kNobody, kNobody, kNobody) != 0)
            ::_exit(100);
        const std::string said = run();
        ssize_t ignored = ::write(said_pipe[1], said.data(), said.size());
        (void)ignored;
        ::_exit(0);
    }
    ::close(said_pipe[1]);
    std::string said;
    char buffer[1024];
    for (ssize_t n; (n = ::read(said_pipe[0], buffer, sizeof buffer)) > 0;) said.append(buffer, static_cast<size_t>(n));
    ::close(said_pipe[0]);
    int status = 0;
    if (child < 0 || ::waitpid(child, &status, 0) != child || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return "child failed: status " + std::to_string(status);
    return said;
}

}  // namespace enginetest
