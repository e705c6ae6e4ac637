// The window framework's promises that the installer window relies on and
// that the toolkit does not give by itself: texts in the fonts' code page,
// labels fitted to their text, the design face's stand-in, pictures drawn
// transparent, the main window's close as a request that waits for the
// running handler, and handlers whose exceptions do not end the program.
#include <QFontDatabase>
#include <QFontInfo>
#include <QFontMetrics>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QTest>

#include <gtest/gtest.h>

#include "platform/vcl/comctrls.h"
#include "platform/vcl/extctrls.h"
#include "platform/vcl/forms.h"
#include "platform/vcl/stdctrls.h"
#include "tests/window/window_test_support.h"

using namespace vcl;
using namespace windowtest;
using namespace std::chrono_literals;

namespace {

// "ＭＳ Ｐゴシック" and "インストール中" in code page 932.
const char kGothicFace[] = "\x82\x6c\x82\x72 \x82\x6f\x83\x53\x83\x56\x83\x62\x83\x4e";
const char kInstallingJapanese[] = "\x83\x43\x83\x93\x83\x58\x83\x67\x81\x5b\x83\x8b\x92\x86";

TFont JapaneseFont(int height) {
    TFont font;
    font.Charset = SHIFTJIS_CHARSET;
    font.Height = height;
    font.Name = kGothicFace;
    return font;
}

class TTestForm : public TForm {
public:
    TTestForm() {
        SetFont(JapaneseFont(-12));
        SetClientWidth(300);
        SetClientHeight(80);
        Label = new TLabel(this);
        Label->SetBounds(10, 10, 50, 16);
        Button = new TButton(this);
        Button->SetBounds(10, 40, 89, 25);
        Timer = new TTimer(this);
        Timer->SetEnabled(false);
    }
    TLabel* Label;
    TButton* Button;
    TTimer* Timer;
};

TTestForm* TestForm = nullptr;

class FrameworkTest : public ::testing::Test {
protected:
    void SetUp() override { Application->CreateForm(TestForm); }
    void TearDown() override {
        Application->DestroyForms();
        EXPECT_EQ(TestForm, nullptr);
    }
};

TEST_F(FrameworkTest, CaptionsAreDecodedFromTheFontsCodePage) {
    TestForm->Label->SetCaption(kInstallingJapanese);
    TestForm->Button->SetCaption("\x8f\x49\x97\xb9(&F)");  // 終了(&F)
    EXPECT_EQ(static_cast<QLabel*>(WidgetOf(TestForm->Label))->text(), QString::fromUtf8("インストール中"));
    EXPECT_EQ(static_cast<QPushButton*>(WidgetOf(TestForm->Button))->text(), QString::fromUtf8("終了(&F)"));
    // The caption keeps the bytes it was given.
    EXPECT_EQ(TestForm->Label->Caption(), kInstallingJapanese);
}

TEST_F(FrameworkTest, LabelSizesItselfToItsText) {
    TLabel* label = TestForm->Label;
    label->SetFont(JapaneseFont(-16));
    label->SetCaption("Now Installing");
    const int short_width = label->Width();
    label->SetCaption("The installation completed successfully");
    EXPECT_GT(label->Width(), 2 * short_width);
    EXPECT_EQ(label->Left(), 10);
    EXPECT_EQ(label->Top(), 10);
    EXPECT_GE(label->Height(), 16);
    EXPECT_LE(label->Height(), 20);
    EXPECT_EQ(WidgetOf(label)->geometry(), QRect(10, 10, label->Width(), label->Height()));
}

TEST_F(FrameworkTest, TheDesignFaceIsReplacedByItsTwinOrTheDefaultSans) {
    const QString face = QString::fromUtf8("ＭＳ Ｐゴシック");
    QString expected = QFontDatabase::hasFamily(face)                   ? face
                       : QFontDatabase::hasFamily(QStringLiteral("IPAPGothic")) ? QStringLiteral("IPAPGothic")
                                                                          : QString();
    if (expected.isEmpty()) GTEST_SKIP() << "neither the design face nor IPAPGothic (fonts-ipafont-gothic) is installed";
    QFontInfo shown(WidgetOf(TestForm->Button)->font());
    EXPECT_EQ(shown.family(), expected);
    EXPECT_EQ(shown.pixelSize(), 12);
    EXPECT_EQ(InstalledFace(QStringLiteral("No Such Face Anywhere")),
              QFontDatabase::systemFont(QFontDatabase::GeneralFont).family());
}

// Where the design's face is missing, the face drawn has the glyphs of the
// window's texts, English and Japanese: no boxes.
TEST_F(FrameworkTest, TheFaceDrawnHasTheGlyphsOfTheTexts) {
    if (QFontDatabase::families(QFontDatabase::Japanese).isEmpty())
        GTEST_SKIP() << "no face with Japanese glyphs is installed";
    TFont missing = JapaneseFont(-16);
    missing.Name = "No Such Face Anywhere";
    for (const TFont& font : {JapaneseFont(-16), missing}) {
        const QFontMetrics metrics(ToQFont(font));
        for (const char* text : {"Now Installing", "The installation completed successfully", "インストール中",
                                 "インストール完了", "終了(&F)"}) {
            for (const char32_t letter : QString::fromUtf8(text).toUcs4())
                EXPECT_TRUE(metrics.inFontUcs4(letter)) << text << " in " << ToQFont(font).family().toStdString();
        }
    }
}

// The window's place kept where it fits; moved no further than it must
// where it does not (a small screen, or one at scale 2).
TEST(FormPlacement, TheWindowLiesInsideTheAvailableArea) {
    struct Case {
        QRect window, area;
        QPoint expected;
    } cases[] = {
        {{219, 249, 500, 190}, {0, 0, 1024, 768}, {219, 249}},    // the design's place on a full screen
        {{219, 249, 500, 190}, {0, 0, 512, 384}, {12, 194}},      // 1024 x 768 at scale 2
        {{219, 249, 500, 190}, {0, 30, 1024, 200}, {219, 40}},    // a panel at the top, a short screen
        {{219, 249, 600, 190}, {100, 0, 500, 768}, {100, 249}},   // wider than the area: its left edge shows
        {{-50, -20, 500, 190}, {0, 0, 1024, 768}, {0, 0}},
    };
    for (const Case& c : cases) EXPECT_EQ(PlaceInside(c.window, c.area), c.expected) << c.window.x();
}

TEST_F(FrameworkTest, ACloseQueryThatSaysNoKeepsTheWindow) {
    int asked = 0;
    TestForm->OnCloseQuery = [&](TObject*, bool& CanClose) {
        ++asked;
        CanClose = false;
    };
    TestForm->Close();
    WindowOf(TestForm)->close();  // the close box
    EXPECT_EQ(asked, 2);
    EXPECT_FALSE(Application->Terminated());
    TestForm->OnCloseQuery = nullptr;
    TestForm->Close();
    EXPECT_TRUE(Application->Terminated());
}

TEST_F(FrameworkTest, AWrappedLabelKeepsItsWidthAndGrowsInLines) {
    TLabel* label = TestForm->Label;
    label->SetWordWrap(true);
    label->SetBounds(10, 10, 120, 0);
    label->SetCaption("Now Installing");
    const int one_line = label->Height();
    label->SetCaption("The installation completed successfully, and the way back is kept below");
    EXPECT_EQ(label->Width(), 120);
    EXPECT_GE(label->Height(), 3 * one_line);
}

TEST_F(FrameworkTest, TheBarShowsItsPositionWithinItsRange) {
    auto* bar = new TProgressBar(TestForm);
    auto* widget = static_cast<QProgressBar*>(WidgetOf(bar));
    struct Case {
        int set, shown;
    } cases[] = {{0, 0}, {42, 42}, {100, 100}, {150, 100}, {-5, 0}};
    for (const Case& c : cases) {
        bar->SetPosition(c.set);
        EXPECT_EQ(bar->Position(), c.shown) << c.set;
        EXPECT_EQ(widget->value(), c.shown) << c.set;
    }
    bar->SetAccessibleName("Progress of the install");
    EXPECT_EQ(widget->accessibleName(), QStringLiteral("Progress of the install"));
}

// A 4 x 2 bitmap, 24 bits per pixel, whose bottom-left pixel is magenta.
std::vector<unsigned char> TinyBitmap() {
    std::vector<unsigned char> bmp = {'B', 'M', 78, 0, 0, 0, 0, 0, 0, 0, 54, 0, 0, 0,  // file header
                                      40, 0, 0, 0, 4, 0, 0, 0, 2, 0, 0, 0, 1, 0, 24, 0, 0, 0, 0, 0,
                                      24, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    // Rows bottom-up, blue-green-red: bottom row magenta, white, magenta, black.
    const unsigned char bottom[] = {255, 0, 255, 255, 255, 255, 255, 0, 255, 0, 0, 0};
    const unsigned char top[] = {0, 0, 255, 0, 255, 0, 255, 0, 0, 255, 0, 255};  // red green blue magenta
    bmp.insert(bmp.end(), bottom, bottom + 12);
    bmp.insert(bmp.end(), top, top + 12);
    return bmp;
}

TEST_F(FrameworkTest, APictureDrawnTransparentLetsTheBottomLeftColourThrough) {
    auto* image = new TImage(TestForm);
    image->SetBounds(0, 0, 10, 10);
    std::vector<unsigned char> bmp = TinyBitmap();
    ASSERT_TRUE(image->LoadBitmap(bmp.data(), bmp.size()));
    EXPECT_EQ(image->PictureWidth(), 4);
    image->SetTransparent(true);
    QImage shown = static_cast<QLabel*>(WidgetOf(image))->pixmap().toImage().convertToFormat(QImage::Format_ARGB32);
    ASSERT_EQ(shown.size(), QSize(4, 2));
    EXPECT_EQ(qAlpha(shown.pixel(0, 1)), 0);    // bottom-left: the key colour
    EXPECT_EQ(qAlpha(shown.pixel(2, 1)), 0);    // the key colour elsewhere too
    EXPECT_EQ(qAlpha(shown.pixel(3, 0)), 0);
    EXPECT_EQ(shown.pixel(1, 1), qRgb(255, 255, 255));
    EXPECT_EQ(shown.pixel(0, 0), qRgb(255, 0, 0));
    EXPECT_EQ(shown.pixel(3, 1), qRgb(0, 0, 0));
    const unsigned char not_a_bitmap[] = "plain text";
    EXPECT_FALSE(image->LoadBitmap(not_a_bitmap, sizeof not_a_bitmap));
}

// The main window's Close inside a long handler only asks the loop to end:
// the handler runs to its end, the window stays on the screen meanwhile, and
// the loop ends right after.
TEST_F(FrameworkTest, ClosingTheMainWindowWaitsForTheRunningHandler) {
    bool still_visible_after_close = false;
    bool handler_finished = false;
    int ticks = 0;
    TestForm->Timer->SetInterval(10);
    TestForm->Timer->OnTimer = [&](TObject*) { ++ticks; };
    TestForm->Button->OnClick = [&](TObject*) {
        TestForm->Timer->SetEnabled(true);
        TestForm->Close();
        // Pumps until the timer has fired a few times; on a loaded machine that
        // may take far longer than the ticks' own 60 ms, so the bound is wide.
        const auto until = std::chrono::steady_clock::now() + 4s;
        while (ticks <= 5 && std::chrono::steady_clock::now() < until) Application->ProcessMessages();
        still_visible_after_close = TestForm->Visible();
        handler_finished = true;
    };
    QTimer::singleShot(50ms, [] { ClickWithMouse(TestForm->Button); });
    ASSERT_TRUE(RunWithLimit(10s));
    EXPECT_TRUE(handler_finished);
    EXPECT_TRUE(still_visible_after_close);
    EXPECT_GT(ticks, 5);  // timers kept firing while the handler pumped messages
    EXPECT_TRUE(Application->Terminated());
}

TEST_F(FrameworkTest, TheCloseBoxAsksTheMainWindowToClose) {
    QTimer::singleShot(50ms, [] { WindowOf(TestForm)->close(); });
    EXPECT_TRUE(RunWithLimit(5s));
    EXPECT_TRUE(TestForm->Visible());  // gone only when the form is destroyed
}

TEST_F(FrameworkTest, AnExceptionInAHandlerEndsOnlyThatHandler) {
    int clicks = 0;
    TestForm->Button->OnClick = [&](TObject*) {
        ++clicks;
        if (clicks == 1) throw Exception("first click fails");
        if (clicks == 2) throw 42;
        TestForm->Close();
    };
    testing::internal::CaptureStderr();
    QTimer::singleShot(20ms, [] { ClickWithMouse(TestForm->Button); });
    QTimer::singleShot(40ms, [] { ClickWithMouse(TestForm->Button); });
    QTimer::singleShot(60ms, [] { ClickWithMouse(TestForm->Button); });
    EXPECT_TRUE(RunWithLimit(5s));
    EXPECT_EQ(clicks, 3);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "first click fails\n\n");
}

TEST_F(FrameworkTest, TheMnemonicLetterClicksTheButton) {
    int clicks = 0;
    TestForm->Button->SetCaption("&Finish");
    TestForm->Button->OnClick = [&](TObject*) { ++clicks; };
    TestForm->Show();
    QWidget* window = WindowOf(TestForm);
    window->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(window));
    // The button shows itself pressed for a moment and then clicks.
    QTest::keyClick(window, Qt::Key_X, Qt::AltModifier);
    QTest::qWait(300);
    EXPECT_EQ(clicks, 0);
    QTest::keyClick(window, Qt::Key_F, Qt::AltModifier);
    QTest::qWait(300);
    EXPECT_EQ(clicks, 1);
}

TEST_F(FrameworkTest, ATimerFiresWhileEnabledAndNotAfter) {
    int ticks = 0;
    TestForm->Timer->SetInterval(20);
    TestForm->Timer->OnTimer = [&](TObject*) {
        if (++ticks == 3) TestForm->Timer->SetEnabled(false);
    };
    TestForm->Timer->SetEnabled(true);
    RunWithLimit(300ms);
    EXPECT_EQ(ticks, 3);
    EXPECT_FALSE(TestForm->Timer->Enabled());
}

}  // namespace
