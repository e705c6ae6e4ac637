// The real installer window on a drive table of disk images or loop devices,
// each test in a scratch folder of its own that also serves as TMPDIR.
#pragma once

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "installer/window/Unit1.h"
#include "platform/test_hooks/fault_plan.h"
#include "tests/support/simulated_ipod.h"
#include "tests/support/temp_dir.h"
#include "tests/window/window_test_support.h"

namespace windowtest {

inline constexpr char kNotFoundText[] = "iPod is not found";
inline constexpr char kFailedText[] = "Failed In Installation";

// The window's state as a user sees it.
enum class Phase { waiting, installing, done, failed, not_found };

inline Phase PhaseOf(const TForm1* form) {
    if (InstallDone == 1) return Phase::done;
    if (form->Label1->Caption() == kFailedText) return Phase::failed;
    if (form->Label1->Caption() == kNotFoundText) return Phase::not_found;
    return form->Button1->Enabled() ? Phase::waiting : Phase::installing;
}

class InstallerWindowTest : public ::testing::Test {
protected:
    void SetUp() override {
        temp_folder_ = scratch_.file("tmp");
        std::filesystem::create_directory(temp_folder_);
        if (const char* tmpdir = std::getenv("TMPDIR")) saved_tmpdir_ = tmpdir;
        setenv("TMPDIR", temp_folder_.c_str(), 1);
        // The backup made before the first write goes into the test's folder.
        std::filesystem::create_directory(scratch_.file("data"));
        setenv("XDG_DATA_HOME", scratch_.file("data").c_str(), 1);
        unsetenv("SUDO_UID");
        unsetenv("PKEXEC_UID");
        InstallDone = 0;
        DriveNumber.clear();
    }

    void TearDown() override {
        vcl::Application->DestroyForms();
        platform::clear_fault_plan();
        unsetenv("QUORBEL_DRIVES");
        unsetenv("QUORBEL_FAULT_PLAN");
        unsetenv("XDG_DATA_HOME");
        if (saved_tmpdir_) {
            setenv("TMPDIR", saved_tmpdir_->c_str(), 1);
        } else {
            unsetenv("TMPDIR");
        }
    }

    static void UseDrives(const std::string& table) { setenv("QUORBEL_DRIVES", table.c_str(), 1); }

    // A simulated 5.5G iPod: firmware partition at 63, FAT32 data partition at
    // 48,195 holding HELLO.TXT, 2048-byte sectors.
    std::string MakeSimulatedIpod() {
        const std::string image = scratch_.file("ipod.img");
        testsupport::build_simulated_video_ipod(image, 240ull << 20);
        return image;
    }

    const std::string& TempFolder() const { return temp_folder_; }
    std::string ScratchFile(const std::string& name) const { return scratch_.file(name); }

private:
    testsupport::TempDir scratch_;
    std::string temp_folder_;
    std::optional<std::string> saved_tmpdir_;
};

// Runs the message loop for `duration`, as a program would while it waits.
inline void KeepEventsFlowing(std::chrono::milliseconds duration) {
    const auto until = std::chrono::steady_clock::now() + duration;
    while (std::chrono::steady_clock::now() < until) vcl::Application->ProcessMessages();
}

}  // namespace windowtest
