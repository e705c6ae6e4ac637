// The application object: starts the toolkit, owns the forms, runs the
// message loop and shows exceptions that escape event handlers.
#include <QApplication>
#include <QGuiApplication>
#include <QMessageBox>
#include <cstdio>
#include <unistd.h>

#include "platform/linux/vcl/native.h"

namespace vcl {

namespace {

QApplication* toolkit = nullptr;
// The toolkit keeps references to the argument count and vector for its whole life.
int toolkit_argc = 1;
std::string toolkit_program;
char* toolkit_argv[2] = {nullptr, nullptr};

TApplication the_application;

}  // namespace

TApplication* Application = &the_application;

void TApplication::Initialize() {
    if (toolkit) return;
    toolkit_program = ExeName();
    toolkit_argv[0] = toolkit_program.data();
    toolkit = new QApplication(toolkit_argc, toolkit_argv);
    // Closing the main window is a request to end the program (TForm::Close),
    // not something the toolkit decides by itself.
    QApplication::setQuitOnLastWindowClosed(false);
}

void TApplication::Run() {
    if (main_form_ && !terminated_) main_form_->Show();
    // A request to end made before the loop starts (say, by OnShow) is kept
    // here, since the toolkit forgets one made while no loop runs.
    if (!terminated_) QApplication::exec();
}

void TApplication::ProcessMessages() { QCoreApplication::processEvents(QEventLoop::AllEvents); }

void TApplication::Terminate() {
    terminated_ = true;
    QCoreApplication::exit(0);  // ends the loop when control next returns to it
}

void TApplication::ShowException(const Exception* exception) {
    std::fprintf(stderr, "%s\n", exception->Message().c_str());
    std::fflush(stderr);
    // The box is modal; on a screen nobody sees, it would wait forever.
    if (!toolkit || QGuiApplication::platformName() == QLatin1String("offscreen")) return;
    QWidget* parent = main_form_ ? main_form_->Native().window : nullptr;
    QMessageBox::critical(parent, QString::fromStdString(ExeName()), QString::fromLocal8Bit(exception->Message()));
}

void TApplication::ShowError(const AnsiString& text) {
    if (!toolkit) return;
    QWidget* parent = main_form_ ? main_form_->Native().window : nullptr;
    QMessageBox box(QMessageBox::Critical, QString::fromStdString(Title()), QString::fromLocal8Bit(text),
                    QMessageBox::Ok, parent);
    box.exec();
}

std::string TApplication::ExeName() const {
    char path[4096];
    ssize_t length = readlink("/proc/self/exe", path, sizeof path - 1);
    if (length < 0) return std::string();
    return std::string(path, static_cast<size_t>(length));
}

void TApplication::Finalize() {
    DestroyForms();
    delete toolkit;
    toolkit = nullptr;
}

}  // namespace vcl
