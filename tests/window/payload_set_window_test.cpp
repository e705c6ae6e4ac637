// The window with a payload set: it names the set's folder under its status
// text and installs exactly the set's bytes; a refused set fails the window
// at once, with the reason in the box and nothing written.
#include <QAbstractButton>
#include <QMessageBox>
#include <QTest>

#include "tests/support/disk_bytes.h"
#include "tests/window/finished_disk.h"
#include "tests/window/installer_window_fixture.h"
#include "tests/window/payload_sets.h"

using namespace vcl;
using namespace windowtest;
using namespace std::chrono_literals;

namespace {

class PayloadSetWindow : public InstallerWindowTest {
protected:
    // PayloadFolder is a global that outlives the test. Left set, it would hand this test's set to
    // the next window built in the same process. googletest also calls TearDown after a fatal
    // failure in the test body.
    void TearDown() override {
        PayloadFolder.clear();
        InstallerWindowTest::TearDown();
    }
};

TEST_F(PayloadSetWindow, NamesTheSetAndInstallsItsBytes) {
    const std::string image = MakeSimulatedIpod();
    const DataPartition data = DataPartitionOf(image);
    const std::string set = ScratchFile("my-set");
    MakePayloadSet(set);
    UseDrives(image + "@2048");
    // Must be set before CreateForm: the drive is chosen and the label filled by the time that
    // call returns.
    PayloadFolder = set;

    // Capturing starts before the form is made, so that nothing printed during its creation is
    // missed. The text is fetched once the window's run is over.
    testing::internal::CaptureStdout();
    Application->CreateForm(Form1);
    ASSERT_EQ(DriveNumber, "0");
    // The disk's line names the set on a line of its own.
    EXPECT_NE(Form1->Label2->Caption().find("\nPayload set: my-set"), std::string::npos) << Form1->Label2->Caption();
    // Looks at the phase every 20 ms and returns false until the install has ended one way or the
    // other. A failed install is also clicked away, box first and then the window's button, so
    // that the test need not sit out its 600 seconds.
    Probe probe(20ms, [&] {
        switch (PhaseOf(Form1)) {
            case Phase::done:
                SaveScreenshot(WindowOf(Form1), "payload-set-done");
                ClickWithMouse(Form1->Button1);
                return true;
            case Phase::failed:
                ADD_FAILURE() << "the install failed";
                if (QMessageBox* box = OpenMessageBox()) box->done(QMessageBox::Ok);
                ClickWithMouse(Form1->Button2);
                return true;
            default: return false;
        }
    });
    ASSERT_TRUE(RunWithLimit(600s));
    EXPECT_NE(testing::internal::GetCapturedStdout().find("it gets the payload set " + set + " (bootloader.bin SHA-256 "),
              std::string::npos);
    ExpectSetInstalled(image, set);
    ExpectDataPartitionIntact(image, data);
    ExpectNoTemporaryFiles(TempFolder());
}

TEST_F(PayloadSetWindow, ARefusedSetFailsTheWindowWithTheReasonAndNothingWritten) {
    const std::string image = MakeSimulatedIpod();
    const std::string before = testsupport::digest_of_range(image, 0, testsupport::file_size(image));
    const std::string set = ScratchFile("bad-set");
    MakePayloadSet(set);
    // The loader is emptied and the sums are made anew, so the digests match and emptiness is the
    // only reason left for the refusal.
    testsupport::write_whole_file(set + "/bootloader.bin", {});
    WriteSums(set);
    UseDrives(image + "@2048");
    PayloadFolder = set;

    Application->CreateForm(Form1);
    // The refusal has to be there as soon as the form is made, before the event loop has run.
    EXPECT_EQ(PhaseOf(Form1), Phase::failed);
    std::string box_text;
    Probe probe(20ms, [&] {
        QMessageBox* box = OpenMessageBox();
        if (!box) return false;
        // The text is copied while the box is still open, since the expectations below run after
        // it has been closed.
        box_text = box->text().toStdString();
        QAbstractButton* ok = box->button(QMessageBox::Ok);
        QTest::mouseClick(ok, Qt::LeftButton, Qt::NoModifier, ok->rect().center());
        ClickWithMouse(Form1->Button2);
        return true;
    });
    ASSERT_TRUE(RunWithLimit(60s));
    EXPECT_NE(box_text.find("the payload set " + set + " is refused: bootloader.bin is empty"), std::string::npos)
        << box_text;
    // The reason must be in the window's own label as well as in the box.
    EXPECT_NE(Form1->Label3->Caption().find("the payload set " + set + " is refused: bootloader.bin is empty"),
              std::string::npos)
        << Form1->Label3->Caption();
    EXPECT_EQ(Form1 ? Form1->Label1->Caption() : std::string(kFailedText), kFailedText);
    EXPECT_EQ(testsupport::digest_of_range(image, 0, testsupport::file_size(image)), before);
    ExpectNoTemporaryFiles(TempFolder());
}

}  // namespace
