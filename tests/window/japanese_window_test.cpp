// The window built with UseJapanese: the start, completion and button texts
// are the Japanese ones, held in Shift-JIS and shown decoded; "iPod is not
// found" and "OK" stay English; the root image written is the second one,
// which this build does not carry, so the Linux partition is left as it was.
#include <QLabel>
#include <QPushButton>

#include "tests/support/disk_bytes.h"
#include "tests/window/finished_disk.h"
#include "tests/window/installer_window_fixture.h"

using namespace vcl;
using namespace windowtest;
using namespace std::chrono_literals;

namespace {

static_assert(UseJapanese != 0, "this test program builds the window with UseJapanese");

QString Shown(const TLabel* label) { return static_cast<QLabel*>(WidgetOf(label))->text(); }
QString Shown(const TButton* button) { return static_cast<QPushButton*>(WidgetOf(button))->text(); }

TEST_F(InstallerWindowTest, NotFoundAndOkStayEnglish) {
    const std::string disk = ScratchFile("blank.img");
    testsupport::write_whole_file(disk, std::vector<uint8_t>(1 << 20, 0));
    UseDrives(disk + "@2048");
    testing::internal::CaptureStderr();
    Application->CreateForm(Form1);
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(Shown(Form1->Label1), QStringLiteral("iPod is not found"));
    EXPECT_EQ(Shown(Form1->Button2), QStringLiteral("OK"));
}

TEST_F(InstallerWindowTest, TheInstallSpeaksJapanese) {
    const std::string image = MakeSimulatedIpod();
    const DataPartition data = DataPartitionOf(image);
    const std::string old_linux_partition =
        testsupport::digest_of_range(image, kLinuxPartitionOffset, kLinuxPartitionSize);
    UseDrives(image + "@2048");

    testing::internal::CaptureStdout();
    Application->CreateForm(Form1);
    // The design captions do not depend on the language.
    EXPECT_EQ(Shown(Form1->Label1), QStringLiteral("Now Installing"));
    EXPECT_EQ(Shown(Form1->Button2), QStringLiteral("&Cancel"));
    QString installing_text;
    int done_ticks = 0;
    Probe probe(20ms, [&] {
        const Phase phase = PhaseOf(Form1);
        if (phase == Phase::installing && installing_text.isEmpty() && Form1->Label1->Visible()) {
            installing_text = Shown(Form1->Label1);
            SaveScreenshot(WindowOf(Form1), "6-japanese-installing");
        }
        if (phase == Phase::failed) {
            ADD_FAILURE() << "the install failed";
            ClickWithMouse(Form1->Button2);
            return true;
        }
        if (phase != Phase::done || ++done_ticks < 10) return false;
        SaveScreenshot(WindowOf(Form1), "7-japanese-done");
        ClickWithMouse(Form1->Button1);
        return true;
    });
    ASSERT_TRUE(RunWithLimit(600s));
    testing::internal::GetCapturedStdout();

    EXPECT_EQ(installing_text, QString::fromUtf8("インストール中"));
    EXPECT_EQ(Shown(Form1->Label1), QString::fromUtf8("インストール完了"));
    EXPECT_EQ(Shown(Form1->Button1), QString::fromUtf8("終了(&F)"));
    EXPECT_EQ(Form1->Label1->Caption(), "\x83\x43\x83\x93\x83\x58\x83\x67\x81\x5b\x83\x8b\x8a\xae\x97\xb9");
    EXPECT_EQ(InstallDone, 1);
    ExpectNoTemporaryFiles(TempFolder());
    // Kind 1, the second image, is empty in this build: nothing is written there.
    ASSERT_EQ(SecondImageSize, 0u);
    EXPECT_EQ(testsupport::digest_of_range(image, kLinuxPartitionOffset, kLinuxPartitionSize), old_linux_partition);
    ExpectDataPartitionIntact(image, data);
}

}  // namespace
