/*
 * Timers do the work here: a probe or a time limit only acts while messages are being processed,
 * so a test sets them up first and then enters the loop. The toolkit's start and end hang on a
 * global googletest environment, outside any single fixture.
 */
#include "tests/window/window_test_support.h"

#include <QApplication>
#include <QTest>
#include <cstdlib>
#include <filesystem>

#include <gtest/gtest.h>

namespace windowtest {

namespace {

// Starts the toolkit before the first test and stops it after the last, while
// the program's own objects still exist.
class ToolkitEnvironment : public ::testing::Environment {
public:
    void SetUp() override { vcl::Application->Initialize(); }
    void TearDown() override { vcl::Application->Finalize(); }
};

// Registered during static initialization, ahead of the test run; googletest owns the object and
// deletes it.
const auto* const toolkit_environment = ::testing::AddGlobalTestEnvironment(new ToolkitEnvironment);

std::string ScreenshotFolder() {
    const char* build = std::getenv("QUORBEL_SCREENSHOT_DIR");
    // An empty variable counts as unset; the fallback is relative to the working directory.
    return build && *build ? build : "screenshots";
}

}  // namespace

QMessageBox* OpenMessageBox() { return qobject_cast<QMessageBox*>(QApplication::activeModalWidget()); }

std::string SaveScreenshot(QWidget* widget, const std::string& name) {
    std::error_code ignored;
    // A failure here surfaces below, when the save fails and the path comes back empty.
    std::filesystem::create_directories(ScreenshotFolder(), ignored);
    const std::string path = ScreenshotFolder() + "/" + name + ".png";
    return widget->grab().save(QString::fromStdString(path), "PNG") ? path : std::string();
}

void ClickWithMouse(const vcl::TButton* button) {
    QWidget* widget = WidgetOf(button);
    QTest::mouseClick(widget, Qt::LeftButton, Qt::NoModifier, widget->rect().center());
}

Probe::Probe(std::chrono::milliseconds period, std::function<bool()> probe) {
    // Capturing `this` holds because the connection dies with timer_, a member.
    QObject::connect(&timer_, &QTimer::timeout, [this, probe] {
        if (probe()) timer_.stop();
    });
    timer_.start(period);
}

Probe::~Probe() = default;

bool RunWithLimit(std::chrono::milliseconds limit) {
    bool ended_by_limit = false;
    QTimer limit_timer;
    limit_timer.setSingleShot(true);
    QObject::connect(&limit_timer, &QTimer::timeout, [&ended_by_limit] {
        // Tells a timeout apart from a loop that ended by itself.
        ended_by_limit = true;
        vcl::Application->Terminate();
    });
    limit_timer.start(limit);
    vcl::Application->Run();
    return !ended_by_limit;
}

}  // namespace windowtest
