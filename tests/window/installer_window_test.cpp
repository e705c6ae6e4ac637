// The installer window itself, on Qt's offscreen platform, driven by mouse
// clicks: no iPod, Cancel before the install, complete installs on a disk
// image and on a loop device with 2048-byte sectors, a click on Cancel or the
// close box while the iPod is written, and steps that fail.  Every state is
// saved as a screenshot in the build folder.
#include <QFontInfo>
#include <QMessageBox>
#include <QTest>
#include <algorithm>
#include <string>
#include <vector>

#include "installer/install_steps.h"
#include "tests/support/disk_bytes.h"
#include "tests/support/loop_device.h"
#include "tests/window/finished_disk.h"
#include "tests/window/installer_window_fixture.h"

using namespace vcl;
using namespace windowtest;
using namespace std::chrono;
using namespace std::chrono_literals;

namespace {

using Clock = steady_clock;

// The next widget the Tab key goes to.
QWidget* NextTabStop(QWidget* widget) {
    for (QWidget* next = widget->nextInFocusChain(); next != widget; next = next->nextInFocusChain()) {
        if (next->focusPolicy() & Qt::TabFocus) return next;
    }
    return nullptr;
}

TEST_F(InstallerWindowTest, TheWindowIsAsDesigned) {
    const std::string disk = ScratchFile("blank.img");
    testsupport::write_whole_file(disk, std::vector<uint8_t>(1 << 20, 0));
    UseDrives(disk + "@2048");
    testing::internal::CaptureStderr();
    Application->CreateForm(Form1);
    testing::internal::GetCapturedStderr();

    QWidget* window = WindowOf(Form1);
    EXPECT_EQ(window->windowTitle(), QStringLiteral("Quorbel Installer for 5.5G"));
    EXPECT_EQ(window->pos(), QPoint(219, 249));
    // The design's 500 x 98, and below it only the added lines, which the
    // window grows to hold.
    EXPECT_EQ(window->width(), 500);
    EXPECT_GE(window->height(), 98);
    EXPECT_EQ(window->minimumSize(), window->size()) << "the border must not resize";
    EXPECT_EQ(window->maximumSize(), window->size());
    for (const TControl* added : {static_cast<const TControl*>(Form1->Label2),
                                  static_cast<const TControl*>(Form1->ProgressBar1),
                                  static_cast<const TControl*>(Form1->Label3)}) {
        EXPECT_GE(added->Top(), 90);
        EXPECT_LE(added->Top() + added->Height(), window->height());
    }
    const Qt::WindowFlags flags = window->windowFlags();
    EXPECT_TRUE(flags.testFlag(Qt::WindowCloseButtonHint));
    EXPECT_TRUE(flags.testFlag(Qt::WindowSystemMenuHint));
    EXPECT_FALSE(flags.testFlag(Qt::WindowMinimizeButtonHint));
    EXPECT_FALSE(flags.testFlag(Qt::WindowMaximizeButtonHint));
    EXPECT_TRUE(window->autoFillBackground());
    EXPECT_EQ(window->palette().color(QPalette::Window), window->palette().color(QPalette::Button));

    struct Place {
        const TControl* control;
        QRect bounds;
        bool visible;
        int pixels;
    } places[] = {
        {Form1->Button1, {240, 56, 89, 25}, false, 12},
        {Form1->Button2, {240, 56, 89, 25}, true, 12},
        {Form1->Image1, {16, 8, 65, 73}, true, 12},
    };
    for (const Place& place : places) {
        EXPECT_EQ(WidgetOf(place.control)->geometry(), place.bounds);
        EXPECT_EQ(place.control->Visible(), place.visible);
        EXPECT_EQ(QFontInfo(WidgetOf(place.control)->font()).pixelSize(), place.pixels);
    }
    // The label keeps its place and fits itself to its text in 16-pixel characters.
    EXPECT_EQ(WidgetOf(Form1->Label1)->pos(), QPoint(152, 16));
    EXPECT_EQ(QFontInfo(WidgetOf(Form1->Label1)->font()).pixelSize(), 16);
    EXPECT_EQ(QFontInfo(WidgetOf(Form1->Button2)->font()).family(),
              InstalledFace(QString::fromUtf8("ＭＳ Ｐゴシック")));
    EXPECT_EQ(Form1->Button1->Caption(), "&Next >");
    EXPECT_EQ(Form1->Button1->TabOrder(), 0);
    EXPECT_EQ(Form1->Button2->TabOrder(), 1);
    EXPECT_EQ(NextTabStop(window), WidgetOf(Form1->Button1));
    EXPECT_EQ(NextTabStop(WidgetOf(Form1->Button1)), WidgetOf(Form1->Button2));
    EXPECT_EQ(Form1->Image1->PictureWidth(), 60);
    EXPECT_EQ(Form1->Image1->PictureHeight(), 66);
    EXPECT_TRUE(Form1->Image1->Transparent());
    EXPECT_EQ(Form1->Timer1->Interval(), 500);
    EXPECT_EQ(Form1->Timer2->Interval(), 1000);
    EXPECT_FALSE(Form1->Timer1->Enabled());
    EXPECT_FALSE(Form1->Timer2->Enabled());
}

TEST_F(InstallerWindowTest, WithoutAnIpodTheWindowSaysSoSteadilyAndOkEndsTheProgram) {
    const std::string disk = ScratchFile("blank.img");
    testsupport::write_whole_file(disk, std::vector<uint8_t>(8 << 20, 0));
    const std::string before = testsupport::digest_of_range(disk, 0, 8 << 20);
    UseDrives(disk + "@2048");

    testing::internal::CaptureStderr();
    Application->CreateForm(Form1);
    EXPECT_EQ(DriveNumber, "-1");
    int ticks = 0, hidden_ticks = 0;
    const auto start = Clock::now();
    Probe probe(20ms, [&] {
        ++ticks;
        if (!Form1->Label1->Visible()) ++hidden_ticks;
        if (Clock::now() - start < 1500ms) return false;
        SaveScreenshot(WindowOf(Form1), "1-not-found");
        ClickWithMouse(Form1->Button2);
        return true;
    });
    EXPECT_TRUE(RunWithLimit(20s));
    EXPECT_NE(testing::internal::GetCapturedStderr().find("iPod is not found\n"), std::string::npos);

    EXPECT_GT(ticks, 30);
    EXPECT_EQ(hidden_ticks, 0) << "the label must not blink";
    EXPECT_EQ(Form1->Label1->Caption(), "iPod is not found");
    EXPECT_NE(Form1->Label3->Caption().find("No disk here looks like an iPod: attach the iPod"), std::string::npos)
        << Form1->Label3->Caption();
    EXPECT_EQ(Form1->Button2->Caption(), "OK");
    EXPECT_TRUE(Form1->Button2->Visible());
    EXPECT_FALSE(Form1->Button1->Visible());
    EXPECT_FALSE(Form1->Timer1->Enabled());
    EXPECT_FALSE(Form1->Timer2->Enabled());
    ExpectNoTemporaryFiles(TempFolder());
    EXPECT_EQ(testsupport::digest_of_range(disk, 0, 8 << 20), before);
}

TEST_F(InstallerWindowTest, CancelInTheFirstSecondLeavesTheIpodUntouched) {
    const std::string image = MakeSimulatedIpod();
    const uint64_t size = testsupport::file_size(image);
    const std::string before = testsupport::digest_of_range(image, 0, size);
    UseDrives(image + "@2048");

    Application->CreateForm(Form1);
    EXPECT_EQ(DriveNumber, "0");
    EXPECT_EQ(Form1->Label1->Caption(), "Now Installing");
    EXPECT_EQ(Form1->Button2->Caption(), "&Cancel");
    const auto start = Clock::now();
    Probe probe(20ms, [&] {
        if (Clock::now() - start < 300ms || !Form1->Label1->Visible()) return false;
        EXPECT_EQ(PhaseOf(Form1), Phase::waiting);
        EXPECT_TRUE(Form1->Timer1->Enabled());
        EXPECT_TRUE(Form1->Timer2->Enabled());
        SaveScreenshot(WindowOf(Form1), "2-waiting");
        ClickWithMouse(Form1->Button2);
        return true;
    });
    EXPECT_TRUE(RunWithLimit(20s));
    EXPECT_LT(Clock::now() - start, 1000ms);
    // Timer2 may still be armed; events that keep flowing past its moment
    // must not start the install either.
    KeepEventsFlowing(1500ms);

    EXPECT_EQ(PhaseOf(Form1), Phase::waiting);
    ExpectNoTemporaryFiles(TempFolder());
    EXPECT_EQ(testsupport::digest_of_range(image, 0, size), before);
}

// What a run of the whole sequence saw, sampled every 20 ms.
// Samples taken while the sequence runs can only happen inside the steps'
// message pumps, since the whole sequence is one timer event.
struct SequenceWatch {
    int installing_ticks = 0;
    bool label_seen_shown = false, label_seen_hidden = false;
    bool window_left_the_screen = false;
    Clock::time_point first_installing, last_installing;

    void Sample(const TForm1* form) {
        if (!form->Visible()) window_left_the_screen = true;
        if (PhaseOf(form) != Phase::installing) return;
        if (installing_ticks++ == 0) first_installing = Clock::now();
        last_installing = Clock::now();
        (form->Label1->Visible() ? label_seen_shown : label_seen_hidden) = true;
    }

    // The window stayed alive through the steps: it was serviced, and the
    // label blinked whenever the steps lasted long enough to see it.
    void ExpectWindowAlive() const {
        EXPECT_GT(installing_ticks, 0);
        EXPECT_TRUE(label_seen_shown);
        if (last_installing - first_installing >= 1200ms) {
            EXPECT_TRUE(label_seen_hidden) << "no blink";
        }
        EXPECT_FALSE(window_left_the_screen);
    }
};

void ExpectDoneState(const TForm1* form) {
    EXPECT_EQ(form->Label1->Caption(), "The installation completed successfully");
    // What to keep: the backup's folder and the way back, the bar full.
    EXPECT_EQ(form->ProgressBar1->Position(), 100);
    EXPECT_NE(form->Label3->Caption().find("Backup of the iPod's system area: " + form->Session.backup_folder + "\n"),
              std::string::npos)
        << form->Label3->Caption();
    EXPECT_NE(form->Label3->Caption().find("way back: \"skarpel "), std::string::npos) << form->Label3->Caption();
    EXPECT_NE(form->Label3->Caption().find(" --restore " + form->Session.backup_folder + "\""), std::string::npos)
        << form->Label3->Caption();
    EXPECT_TRUE(form->Label1->Visible());
    EXPECT_EQ(form->Button1->Caption(), "&Finish");
    EXPECT_TRUE(form->Button1->Visible());
    EXPECT_TRUE(form->Button1->Enabled());
    EXPECT_FALSE(form->Button2->Visible());
    EXPECT_FALSE(form->Button2->Enabled());
    EXPECT_FALSE(form->Timer1->Enabled());
    EXPECT_FALSE(form->Timer2->Enabled());
}

struct InstallTarget {
    const char* name;
    bool loop_device;
};
void PrintTo(const InstallTarget& target, std::ostream* out) { *out << target.name; }

class CompleteInstallTest : public InstallerWindowTest, public testing::WithParamInterface<InstallTarget> {};

TEST_P(CompleteInstallTest, InstallsTheIpodAndFinishEndsTheProgram) {
    const std::string image = MakeSimulatedIpod();
    const DataPartition data = DataPartitionOf(image);
    std::unique_ptr<testsupport::LoopDevice> loop;
    if (GetParam().loop_device) {
        QUORBEL_REQUIRE_LOOP(attached, image, 2048);
        loop = std::move(attached);
        UseDrives(loop->path());
    } else {
        UseDrives(image + "@2048");
    }
    const std::string shot = std::string(GetParam().name) + "-";

    testing::internal::CaptureStdout();
    Application->CreateForm(Form1);
    ASSERT_EQ(DriveNumber, "0");
    // From the waiting state on, the window names the disk by its path.
    const std::string disk = loop ? loop->path() : image;
    EXPECT_EQ(Form1->Label2->Caption().rfind("Disk: " + disk + " (vendor ", 0), 0u) << Form1->Label2->Caption();
    EXPECT_TRUE(Form1->Label2->Visible());
    SequenceWatch watch;
    bool installing_shot = false;
    int done_ticks = 0, done_hidden_ticks = 0;
    std::vector<int> positions;
    Probe probe(20ms, [&] {
        watch.Sample(Form1);
        switch (PhaseOf(Form1)) {
        case Phase::installing:
            positions.push_back(Form1->ProgressBar1->Position());
            if (!installing_shot && Form1->Label1->Visible()) {
                installing_shot = true;
                SaveScreenshot(WindowOf(Form1), shot + "3-installing");
            }
            return false;
        case Phase::done:
            // The completion text stays, without blinking, until Finish.
            if (!Form1->Label1->Visible()) ++done_hidden_ticks;
            if (++done_ticks < 40) return false;
            ExpectDoneState(Form1);
            SaveScreenshot(WindowOf(Form1), shot + "4-done");
            ClickWithMouse(Form1->Button1);
            return true;
        case Phase::failed:
            ADD_FAILURE() << "the install failed";
            ClickWithMouse(Form1->Button2);
            return true;
        default:
            return false;
        }
    });
    ASSERT_TRUE(RunWithLimit(600s));
    EXPECT_NE(testing::internal::GetCapturedStdout().find("The installation completed successfully\n"),
              std::string::npos);

    EXPECT_EQ(InstallDone, 1);
    EXPECT_EQ(done_hidden_ticks, 0);
    // The bar only rises while the install runs, and stays short of 100
    // until the final check has passed.
    ASSERT_FALSE(positions.empty());
    EXPECT_TRUE(std::is_sorted(positions.begin(), positions.end()));
    EXPECT_LT(positions.back(), 100);
    EXPECT_GT(positions.back(), positions.front());
    watch.ExpectWindowAlive();
    if (loop) {
        ASSERT_TRUE(loop->detach());
    }
    ExpectFinishedDisk(image, data, Application->ExeName());
    ExpectNoTemporaryFiles(TempFolder());
}

INSTANTIATE_TEST_SUITE_P(Targets, CompleteInstallTest,
                         testing::Values(InstallTarget{"image", false}, InstallTarget{"loop", true}),
                         [](const auto& info) { return std::string(info.param.name); });

// Cancel or the close box while a step runs (known by the step the window
// shows under way): the window answers at once that the install cannot be
// stopped, the files the later steps need are kept, the install goes on to
// its end, and the result stays on screen until the person closes it.
// FinishImageMove, on an iPod without an unfinished image move, reads one
// sector, and DeleteTempFiles only removes files: neither serves the window.
struct StopRequest {
    const char* name;
    installer::InstallStep step;
    void (*request)(TForm1* form);
};
void PrintTo(const StopRequest& request, std::ostream* out) { *out << request.name; }

void ClickCancel(TForm1* form) { ClickWithMouse(form->Button2); }
void CloseWithTheBox(TForm1* form) { WindowOf(form)->close(); }

class StopDuringInstallTest : public InstallerWindowTest, public testing::WithParamInterface<StopRequest> {};

TEST_P(StopDuringInstallTest, IsAnsweredAtOnceAndTheResultStaysUntilClosed) {
    const std::string image = MakeSimulatedIpod();
    const DataPartition data = DataPartitionOf(image);
    UseDrives(image + "@2048");

    testing::internal::CaptureStderr();
    Application->CreateForm(Form1);
    SequenceWatch watch;
    bool requested = false;
    auto request_in_the_step = [&] {
        if (requested || Form1->RunningStep != GetParam().step) return;
        requested = true;
        GetParam().request(Form1);
        EXPECT_NE(Form1->Label3->Caption().find("cannot be stopped"), std::string::npos) << "not answered at once";
        EXPECT_TRUE(Form1->Label3->Visible());
        EXPECT_FALSE(Application->Terminated());
        SaveScreenshot(WindowOf(Form1), std::string("5-stop-asked-") + GetParam().name);
    };
    // At every pump of the steps, too: some steps serve the window only once.
    std::vector<int> positions_in_the_check;
    Form1->Session.services.process_messages = [&] {
        request_in_the_step();
        if (Form1->RunningStep == installer::InstallStep::CheckInstall)
            positions_in_the_check.push_back(Form1->ProgressBar1->Position());
        Application->ProcessMessages();
    };
    int done_ticks = 0;
    Probe probe(20ms, [&] {
        watch.Sample(Form1);
        request_in_the_step();
        if (PhaseOf(Form1) != Phase::done && PhaseOf(Form1) != Phase::failed) return false;
        // The result stays: the program does not end by itself.
        if (++done_ticks < 25) return false;
        EXPECT_FALSE(Application->Terminated());
        EXPECT_TRUE(Form1->Visible());
        ClickWithMouse(PhaseOf(Form1) == Phase::done ? Form1->Button1 : Form1->Button2);
        return true;
    });
    ASSERT_TRUE(RunWithLimit(600s));
    const std::string said = testing::internal::GetCapturedStderr();

    EXPECT_TRUE(requested) << "the step never served the window";
    EXPECT_EQ(InstallDone, 1) << "the sequence ran to its end";
    EXPECT_NE(Form1->Label3->Caption().find("way back: "), std::string::npos) << Form1->Label3->Caption();
    EXPECT_NE(said.find("cannot be stopped"), std::string::npos) << said;
    // The final check serves the window as it reads; the bar rises through it
    // but stays short of 100 until the check has passed.
    ASSERT_FALSE(positions_in_the_check.empty()) << "the final check never served the window";
    EXPECT_TRUE(std::is_sorted(positions_in_the_check.begin(), positions_in_the_check.end()));
    EXPECT_LT(positions_in_the_check.back(), 100);
    EXPECT_GT(positions_in_the_check.back(), positions_in_the_check.front());
    EXPECT_EQ(Form1->ProgressBar1->Position(), 100);
    watch.ExpectWindowAlive();
    ExpectFinishedDisk(image, data, Application->ExeName());
    ExpectNoTemporaryFiles(TempFolder());
}

using installer::InstallStep;
INSTANTIATE_TEST_SUITE_P(
    Requests, StopDuringInstallTest,
    testing::Values(StopRequest{"CancelInPrepareSectorZero", InstallStep::PrepareSectorZero, ClickCancel},
                    StopRequest{"CancelInBackUpSystemArea", InstallStep::BackUpSystemArea, ClickCancel},
                    StopRequest{"CancelInWriteImageToDevice", InstallStep::WriteImageToDevice, ClickCancel},
                    StopRequest{"CancelInRunPatcher", InstallStep::RunPatcher, ClickCancel},
                    StopRequest{"CancelInWriteRootImage", InstallStep::WriteRootImage, ClickCancel},
                    StopRequest{"CancelInCheckInstall", InstallStep::CheckInstall, ClickCancel},
                    StopRequest{"CloseBoxInBackUpSystemArea", InstallStep::BackUpSystemArea, CloseWithTheBox},
                    StopRequest{"CloseBoxInWriteRootImage", InstallStep::WriteRootImage, CloseWithTheBox},
                    StopRequest{"CloseBoxInCheckInstall", InstallStep::CheckInstall, CloseWithTheBox}),
    [](const auto& info) { return std::string(info.param.name); });

// A step that fails ends the sequence: nothing is written after it, the label
// says "Failed In Installation" without blinking, OK ends the program, and
// standard error says why.
struct FailingStep {
    const char* name;
    // Prepares the image and the environment; called before the window is made.
    void (*arrange)(const std::string& image);
    // Called at every sample while the sequence runs.
    void (*during)(const TForm1* form, const std::string& temp_folder);
    bool sector_zero_written;
};
void PrintTo(const FailingStep& step, std::ostream* out) { *out << step.name; }

// The data partition moved into the Linux partition's place: the checks
// refuse the install before anything is written.
void MoveDataPartitionIntoTheLinuxPartition(const std::string& image) {
    std::vector<uint8_t> sector = testsupport::read_file_bytes(image, 0, 2048);
    testsupport::put_le32(sector, 470, 40'000);
    testsupport::write_file_bytes(image, 0, sector);
}

// The patching tool's first write to the iPod fails.
void BreakTheToolsFirstWrite(const std::string&) { setenv("QUORBEL_FAULT_PLAN", "write:1", 1); }

// The root image's write fails a few chunks in: the plan is set once the
// temporary folder is gone, which happens right before that write.
void BreakTheRootImageWrite(const TForm1* form, const std::string& temp_folder) {
    static bool armed = false;
    if (PhaseOf(form) != Phase::installing) {
        armed = false;
        return;
    }
    if (!armed && std::filesystem::is_empty(temp_folder)) {
        armed = true;
        platform::set_fault_plan("write:3");
    }
}

class FailingStepTest : public InstallerWindowTest, public testing::WithParamInterface<FailingStep> {};

TEST_P(FailingStepTest, TheSequenceStopsAndSaysItFailed) {
    const std::string image = MakeSimulatedIpod();
    const DataPartition data = DataPartitionOf(image);
    GetParam().arrange(image);
    const uint64_t size = testsupport::file_size(image);
    const std::string before = testsupport::digest_of_range(image, 0, size);
    const std::vector<uint8_t> old_sector_zero = testsupport::read_file_bytes(image, 0, 2048);
    const std::string old_linux_partition =
        testsupport::digest_of_range(image, kLinuxPartitionOffset, kLinuxPartitionSize);
    const std::vector<uint8_t> old_linux_bytes =
        GetParam().during ? testsupport::read_file_bytes(image, kLinuxPartitionOffset, kLinuxPartitionSize)
                          : std::vector<uint8_t>();
    UseDrives(image + "@2048");

    testing::internal::CaptureStderr();
    Application->CreateForm(Form1);
    if (GetParam().during) {
        // Also look after every chunk the engine copies: a fast root-image
        // write can be over before the probe's timer first fires.
        Form1->Session.services.process_messages = [this] {
            GetParam().during(Form1, TempFolder());
            Application->ProcessMessages();
        };
    }
    int failed_ticks = 0, failed_hidden_ticks = 0;
    std::string box_text;
    Probe probe(20ms, [&] {
        if (GetParam().during) GetParam().during(Form1, TempFolder());
        // The box with the reason comes up over the failed window; the user
        // reads it and closes it with OK.
        if (QMessageBox* box = OpenMessageBox()) {
            if (box_text.empty()) {
                box_text = box->text().toStdString();
                SaveScreenshot(WindowOf(Form1), std::string("5-failed-") + GetParam().name + "-window-behind-box");
                SaveScreenshot(box, std::string("5-failed-") + GetParam().name + "-reason");
            }
            QAbstractButton* ok = box->button(QMessageBox::Ok);
            QTest::mouseClick(ok, Qt::LeftButton, Qt::NoModifier, ok->rect().center());
            return false;
        }
        const Phase phase = PhaseOf(Form1);
        if (phase == Phase::done) {
            ADD_FAILURE() << "the install reported success";
            ClickWithMouse(Form1->Button1);
            return true;
        }
        if (phase != Phase::failed) return false;
        if (!Form1->Label1->Visible()) ++failed_hidden_ticks;
        if (++failed_ticks < 60) return false;
        SaveScreenshot(WindowOf(Form1), std::string("5-failed-") + GetParam().name);
        ClickWithMouse(Form1->Button2);
        return true;
    });
    ASSERT_TRUE(RunWithLimit(600s));
    platform::clear_fault_plan();
    unsetenv("QUORBEL_FAULT_PLAN");
    const std::string said = testing::internal::GetCapturedStderr();

    EXPECT_EQ(failed_hidden_ticks, 0) << "the failure text must not blink";
    EXPECT_EQ(Form1->Label1->Caption(), kFailedText);
    EXPECT_EQ(Form1->Button2->Caption(), "OK");
    EXPECT_TRUE(Form1->Button2->Visible());
    EXPECT_TRUE(Form1->Button2->Enabled());
    EXPECT_FALSE(Form1->Button1->Visible());
    EXPECT_FALSE(Form1->Timer1->Enabled());
    EXPECT_EQ(InstallDone, 0);
    EXPECT_NE(said.find("quorbel-installer: "), std::string::npos) << said;
    EXPECT_NE(said.find("Failed In Installation\n"), std::string::npos) << said;
    // The box says why, in the words standard error gives, and where the log is.
    const std::string reason = said.substr(said.find("quorbel-installer: ") + 19);
    EXPECT_EQ(box_text.rfind("The installation failed: " + reason.substr(0, reason.find('\n')) + ".", 0), 0u)
        << box_text << "\n" << said;
    EXPECT_NE(box_text.find("\n\nThe log of this install is "), std::string::npos) << box_text;
    // The second line keeps the same words on screen once the box is closed,
    // naming the disk by its path; the step's name only in brackets behind them.
    const std::string first_line = reason.substr(0, reason.find('\n'));
    EXPECT_EQ(Form1->Label3->Caption().rfind("The install on " + image + " stopped: " + first_line + " (", 0), 0u)
        << Form1->Label3->Caption();
    EXPECT_TRUE(Form1->Label3->Visible());
    ExpectNoTemporaryFiles(TempFolder());

    if (!GetParam().sector_zero_written) {
        EXPECT_EQ(testsupport::digest_of_range(image, 0, size), before) << "the iPod was written";
        return;
    }
    EXPECT_NE(testsupport::read_file_bytes(image, 0, 2048), old_sector_zero);
    ExpectDataPartitionIntact(image, data);
    if (GetParam().during == nullptr) {
        EXPECT_EQ(testsupport::digest_of_range(image, kLinuxPartitionOffset, kLinuxPartitionSize),
                  old_linux_partition)
            << "the root image was written after the tool failed";
        return;
    }
    // The root image stops at the failed chunk: its first chunks are in
    // place, and from the first byte that is not the root image's on, the
    // partition holds what it held before the install.
    const std::string program = Application->ExeName();
    const uint64_t root_start = testsupport::file_size(program) - SecondImageSize - RootImageSize;
    const uint64_t compared = std::min<uint64_t>(RootImageSize, kLinuxPartitionSize);
    const std::vector<uint8_t> now = testsupport::read_file_bytes(image, kLinuxPartitionOffset, kLinuxPartitionSize);
    const std::vector<uint8_t> root = testsupport::read_file_bytes(program, root_start, compared);
    const size_t written = std::mismatch(root.begin(), root.end(), now.begin()).first - root.begin();
    EXPECT_GT(written, 0u);
    EXPECT_TRUE(std::equal(now.begin() + written, now.end(), old_linux_bytes.begin() + written))
        << "bytes were written after the failed chunk";
}

INSTANTIATE_TEST_SUITE_P(
    Steps, FailingStepTest,
    testing::Values(FailingStep{"RefusedBeforeWriting", MoveDataPartitionIntoTheLinuxPartition, nullptr, false},
                    FailingStep{"PatchingToolFails", BreakTheToolsFirstWrite, nullptr, true},
                    FailingStep{"RootImageWriteFails", [](const std::string&) {}, BreakTheRootImageWrite, true}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
