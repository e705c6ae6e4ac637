// What the window tests share: the toolkit started once per test program and
// stopped at its end, screenshots into the build folder, and running the
// message loop with actions at chosen moments.
#pragma once

#include <QMessageBox>
#include <QPushButton>
#include <QTimer>
#include <QWidget>
#include <chrono>
#include <functional>
#include <string>

#include "platform/linux/vcl/native.h"
#include "platform/vcl/stdctrls.h"

namespace windowtest {

// Saves the widget's picture (QWidget::grab) as <build>/screenshots/<name>.png.
// Returns the file's path, empty when it could not be written.
std::string SaveScreenshot(QWidget* widget, const std::string& name);

// The toolkit's widget behind a framework control or form.
inline QWidget* WidgetOf(const vcl::TControl* control) { return control->Native().widget.data(); }
inline QWidget* WindowOf(const vcl::TForm* form) { return form->Native().window; }

// The framework's standard box (QMessageBox) that is open over the window,
// or nullptr.
QMessageBox* OpenMessageBox();

// Presses and releases the left mouse button over the button's middle.
void ClickWithMouse(const vcl::TButton* button);

// Calls `probe` every `period` while the message loop (or a step pumping
// messages) runs, until it returns true.  The timer belongs to the caller's
// scope and stops when it goes.
class Probe {
public:
    Probe(std::chrono::milliseconds period, std::function<bool()> probe);
    ~Probe();

private:
    QTimer timer_;
};

// Runs the application's message loop, ending it after `limit` if nothing
// else has; true when it ended by itself.
bool RunWithLimit(std::chrono::milliseconds limit);

}  // namespace windowtest
