// The application object: starts the toolkit, owns the forms, runs the
// message loop and shows exceptions that escape event handlers.
#include <QApplication>
#include <QAbstractButton>
#include <QGuiApplication>
#include <QLabel>
#include <QMessageBox>
#include <netdb.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/linux/vcl/native.h"

namespace vcl {

namespace {

QApplication* toolkit = nullptr;
// The toolkit keeps references to the argument count and vector for its whole life.
int toolkit_argc = 1;
std::string toolkit_program;
char* toolkit_argv[2] = {nullptr, nullptr};

TApplication the_application;

bool Connects(const sockaddr* address, socklen_t length) {
    const int socket = ::socket(address->sa_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (socket < 0) return false;
    const bool connected = ::connect(socket, address, length) == 0;
    ::close(socket);
    return connected;
}

// A Unix socket by its path, or in the abstract namespace (a leading zero byte).
bool UnixSocketAnswers(const std::string& path, bool abstract) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const size_t offset = abstract ? 1 : 0;
    if (path.size() + offset >= sizeof address.sun_path) return false;
    std::memcpy(address.sun_path + offset, path.data(), path.size());
    const socklen_t length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + offset + path.size() +
                                                    (abstract ? 0 : 1));
    return Connects(reinterpret_cast<const sockaddr*>(&address), length);
}

bool TcpAnswers(const std::string& host, int port) {
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found) != 0) return false;
    bool answers = false;
    for (addrinfo* at = found; at && !answers; at = at->ai_next) answers = Connects(at->ai_addr, at->ai_addrlen);
    ::freeaddrinfo(found);
    return answers;
}

// DISPLAY is [host]:number[.screen]; without a host (or "unix") the server
// listens on a local socket, else on TCP port 6000 + number.
bool XServerAnswers() {
    const char* display = std::getenv("DISPLAY");
    if (!display || !*display) return false;
    const std::string text(display);
    const size_t colon = text.rfind(':');
    if (colon == std::string::npos) return false;
    const std::string host = text.substr(0, colon);
    const std::string number = text.substr(colon + 1, text.find('.', colon) - colon - 1);
    if (number.empty() || number.find_first_not_of("0123456789") != std::string::npos || number.size() > 5)
        return false;
    if (host.empty() || host == "unix") {
        const std::string path = "/tmp/.X11-unix/X" + number;
        return UnixSocketAnswers(path, true) || UnixSocketAnswers(path, false);
    }
    return TcpAnswers(host, 6000 + std::stoi(number));
}

bool WaylandAnswers() {
    const char* display = std::getenv("WAYLAND_DISPLAY");
    if (!display || !*display) return false;
    if (display[0] == '/') return UnixSocketAnswers(display, false);
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    return runtime && UnixSocketAnswers(std::string(runtime) + "/" + display, false);
}

// A screen reader names the box's parts by their text; the icon and the
// panels that hold the parts have none, so they are named after what they are.
void NameForReaders(QMessageBox& box) {
    box.setAccessibleName(box.windowTitle());
    for (QWidget* part : box.findChildren<QWidget*>()) {
        if (!part->accessibleName().isEmpty()) continue;
        auto* label = qobject_cast<QLabel*>(part);
        if (label && !label->text().isEmpty()) continue;
        if (qobject_cast<QAbstractButton*>(part)) continue;
        part->setAccessibleName(label ? QStringLiteral("Error") : box.windowTitle());
    }
}

}  // namespace

bool TApplication::DisplayAvailable() {
    const char* chosen = std::getenv("QT_QPA_PLATFORM");
    const std::string platform = chosen ? std::string(chosen).substr(0, std::string(chosen).find(':')) : "";
    if (platform == "xcb") return XServerAnswers();
    if (platform == "wayland") return WaylandAnswers();
    // The platforms that draw without a display server.
    if (platform == "offscreen" || platform == "minimal" || platform == "vnc" || platform == "linuxfb" ||
        platform == "eglfs")
        return true;
    return XServerAnswers() || WaylandAnswers();
}

TApplication* Application = &the_application;

void TApplication::Initialize() {
    if (toolkit) return;
    toolkit_program = ExeName();
    toolkit_argv[0] = toolkit_program.data();
    toolkit = new QApplication(toolkit_argc, toolkit_argv);
    // Closing the main window is a request to end the program (TForm::Close),
    // not something the toolkit decides by itself.
    QApplication::setQuitOnLastWindowClosed(false);
    StartAccessibilityGuard(toolkit);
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
    NameForReaders(box);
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
