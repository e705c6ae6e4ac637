// The built quorbel-installer as a screen reader meets it: on an X display
// (Xvfb) with a session bus of its own, the toolkit's bridge to assistive
// technology on, and the test reading the window over the accessibility bus
// (AT-SPI) as a reader does: every object's role, name and, for the bar, its
// value, in each state of the window.  Every object is also asked for all its
// properties at once (org.freedesktop.DBus.Properties.GetAll), a call that
// once ended the program.
#include <sys/stat.h>

#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusReply>
#include <QDBusVariant>
#include <algorithm>
#include <chrono>
#include <functional>
#include <thread>

#include <gtest/gtest.h>

#include "tests/support/disk_bytes.h"
#include "tests/support/run_program.h"
#include "tests/support/simulated_ipod.h"
#include "tests/support/temp_dir.h"
#include "tests/support/text_files.h"
#include "tests/window/background_program.h"

using namespace windowtest;
using namespace std::chrono_literals;

namespace {

using Clock = std::chrono::steady_clock;
using testsupport::read_text;

// A session bus of our own, whose address the daemon writes to a pipe.
class SessionBus {
public:
    explicit SessionBus(const Environment& environment) {
        int fds[2];
        if (::pipe(fds) != 0) return;
        ::fcntl(fds[0], F_SETFD, FD_CLOEXEC);
        daemon_ = std::make_unique<Child>(std::vector<std::string>{"dbus-daemon", "--session", "--nofork",
                                                                   "--print-address=" + std::to_string(fds[1])},
                                          environment, "", fds[1]);
        ::close(fds[1]);
        pollfd wait{fds[0], POLLIN, 0};
        char c;
        while (daemon_->started() && ::poll(&wait, 1, 10'000) == 1 && ::read(fds[0], &c, 1) == 1 && c != '\n')
            address_ += c;
        ::close(fds[0]);
    }
    const std::string& address() const { return address_; }

private:
    std::unique_ptr<Child> daemon_;
    std::string address_;
};

// What a reader learns of one object of the window.
struct Accessible {
    std::string role, name;
    bool showing = false;
    double value = -1;  // the bar's value
};

// A reader on the accessibility bus the session bus names.
class Reader {
public:
    explicit Reader(const std::string& session_address) {
        QDBusConnection session =
            QDBusConnection::connectToBus(QString::fromStdString(session_address), QStringLiteral("reader-session"));
        QDBusMessage ask = QDBusMessage::createMethodCall(QStringLiteral("org.a11y.Bus"), QStringLiteral("/org/a11y/bus"),
                                                          QStringLiteral("org.a11y.Bus"), QStringLiteral("GetAddress"));
        const QDBusReply<QString> address = session.call(ask);
        if (address.isValid()) bus_ = QDBusConnection::connectToBus(address.value(), QStringLiteral("reader-a11y"));
    }
    ~Reader() {
        QDBusConnection::disconnectFromBus(QStringLiteral("reader-a11y"));
        QDBusConnection::disconnectFromBus(QStringLiteral("reader-session"));
    }

    // The installer's window as a list of its objects, window first; empty
    // while the installer is not (yet) on the bus.  Every object is also
    // asked GetAll, whose answer does not matter.
    std::vector<Accessible> Window() {
        std::vector<Accessible> objects;
        for (const auto& [bus_name, path] : Children("org.a11y.atspi.Registry", "/org/a11y/atspi/accessible/root")) {
            if (Property(bus_name, path, "org.a11y.atspi.Accessible", "Name").toString() != "quorbel-installer")
                continue;
            for (const auto& window : Children(bus_name, path)) Walk(window.first, window.second, objects);
        }
        return objects;
    }

private:
    using Reference = std::pair<QString, QString>;  // bus name, object path

    QDBusMessage Call(const QString& bus_name, const QString& path, const char* interface, const char* member,
                      const QVariantList& arguments = {}) {
        QDBusMessage call = QDBusMessage::createMethodCall(bus_name, path, QString::fromLatin1(interface),
                                                           QString::fromLatin1(member));
        call.setArguments(arguments);
        return bus_.call(call, QDBus::Block, 5000);
    }

    QVariant Property(const QString& bus_name, const QString& path, const char* interface, const char* name) {
        const QDBusMessage reply = Call(bus_name, path, "org.freedesktop.DBus.Properties", "Get",
                                        {QString::fromLatin1(interface), QString::fromLatin1(name)});
        if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty()) return {};
        return reply.arguments().first().value<QDBusVariant>().variant();
    }

    std::vector<Reference> Children(const QString& bus_name, const QString& path) {
        const QDBusMessage reply = Call(bus_name, path, "org.a11y.atspi.Accessible", "GetChildren");
        std::vector<Reference> children;
        if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty()) return children;
        const QDBusArgument list = reply.arguments().first().value<QDBusArgument>();
        list.beginArray();
        while (!list.atEnd()) {
            QString name;
            QDBusObjectPath child;
            list.beginStructure();
            list >> name >> child;
            list.endStructure();
            children.emplace_back(name, child.path());
        }
        list.endArray();
        return children;
    }

    void Walk(const QString& bus_name, const QString& path, std::vector<Accessible>& objects) {
        Accessible object;
        object.name = Property(bus_name, path, "org.a11y.atspi.Accessible", "Name").toString().toStdString();
        const QDBusMessage role = Call(bus_name, path, "org.a11y.atspi.Accessible", "GetRoleName");
        if (!role.arguments().isEmpty()) object.role = role.arguments().first().toString().toStdString();
        const QDBusMessage state = Call(bus_name, path, "org.a11y.atspi.Accessible", "GetState");
        if (!state.arguments().isEmpty()) {
            const QDBusArgument words = state.arguments().first().value<QDBusArgument>();
            std::vector<uint> bits;
            words.beginArray();
            while (!words.atEnd()) {
                uint word = 0;
                words >> word;
                bits.push_back(word);
            }
            words.endArray();
            constexpr uint kShowing = 25;
            object.showing = !bits.empty() && (bits[0] >> kShowing & 1u);
        }
        if (object.role == "progress bar")
            object.value = Property(bus_name, path, "org.a11y.atspi.Value", "CurrentValue").toDouble();
        // What some readers ask first: every property at once.
        for (const char* interface : {"", "org.a11y.atspi.Accessible", "org.a11y.atspi.Value"})
            Call(bus_name, path, "org.freedesktop.DBus.Properties", "GetAll", {QString::fromLatin1(interface)});
        objects.push_back(object);
        for (const auto& [child_bus, child_path] : Children(bus_name, path)) Walk(child_bus, child_path, objects);
    }

    QDBusConnection bus_{QStringLiteral("none")};
};

// The name of the first showing object of a role whose name begins with
// `start`, or empty.
std::string Showing(const std::vector<Accessible>& window, const std::string& role, const std::string& start = "") {
    for (const Accessible& object : window)
        if (object.showing && object.role == role && object.name.rfind(start, 0) == 0) return object.name;
    return {};
}

// The name of the first showing object of a role whose name holds `part`.
std::string ShowingWith(const std::vector<Accessible>& window, const std::string& role, const std::string& part) {
    for (const Accessible& object : window)
        if (object.showing && object.role == role && object.name.find(part) != std::string::npos) return object.name;
    return {};
}

double BarValue(const std::vector<Accessible>& window) {
    for (const Accessible& object : window)
        if (object.role == "progress bar" && object.showing) return object.value;
    return -1;
}

// Every object a reader finds showing has a name.
void ExpectEveryShowingObjectNamed(const std::vector<Accessible>& window) {
    for (const Accessible& object : window) {
        if (object.showing) {
            EXPECT_FALSE(object.name.empty()) << "a " << object.role << " without a name";
        }
    }
}

class ScreenReader : public ::testing::Test {
protected:
    void SetUp() override {
        if (display_.name().empty()) GTEST_SKIP() << "Xvfb could not be started";
        // The accessibility bus's socket goes into the runtime folder: one
        // of this test's own, so that tests running side by side never meet.
        runtime_ = scratch_.file("run");
        ASSERT_EQ(::mkdir(runtime_.c_str(), 0700), 0);
        ASSERT_EQ(::mkdir(scratch_.file("tmp").c_str(), 0700), 0);
        ASSERT_EQ(::mkdir(scratch_.file("data").c_str(), 0700), 0);
        bus_ = std::make_unique<SessionBus>(Environment{{"XDG_RUNTIME_DIR", runtime_}});
        if (bus_->address().empty()) GTEST_SKIP() << "no session bus could be started";
    }

    // The installer on the display, on the drive table given.
    std::unique_ptr<Child> StartInstaller(const std::string& drives, Environment more = {}) {
        Environment environment = {{"DISPLAY", display_.name()}, {"QT_QPA_PLATFORM", "xcb"},
                                   {"DBUS_SESSION_BUS_ADDRESS", bus_->address()}, {"XDG_RUNTIME_DIR", runtime_},
                                   {"QT_LINUX_ACCESSIBILITY_ALWAYS_ON", "1"}, {"QUORBEL_DRIVES", drives},
                                   {"TMPDIR", scratch_.file("tmp")}, {"XDG_DATA_HOME", scratch_.file("data")},
                                   {"XDG_STATE_HOME", scratch_.file("data")}, {"SUDO_UID", ""}, {"PKEXEC_UID", ""}};
        for (const auto& [name, value] : more) environment[name] = value;
        auto installer = std::make_unique<Child>(std::vector<std::string>{testsupport::bin_path("quorbel-installer")},
                                                 environment, log_);
        return installer;
    }

    // Reads the window until `done` says the state was seen, or the time is up.
    std::vector<Accessible> ReadUntil(Child& installer, std::chrono::seconds limit,
                                      const std::function<bool(const std::vector<Accessible>&)>& done) {
        Reader reader(bus_->address());
        const auto until = Clock::now() + limit;
        std::vector<Accessible> window;
        while (Clock::now() < until) {
            EXPECT_TRUE(installer.running()) << "the installer ended:\n" << read_text(log_);
            if (!installer.running()) break;
            window = reader.Window();
            // A walk asks object by object while the window goes on, so the
            // state is read once more after it was seen.
            if (done(window)) return reader.Window();
            std::this_thread::sleep_for(50ms);
        }
        ADD_FAILURE() << "the state was not seen; the installer said:\n" << read_text(log_);
        return window;
    }

    std::string ScratchFile(const std::string& name) const { return scratch_.file(name); }

    VirtualDisplay display_;
    testsupport::TempDir scratch_;
    std::string runtime_;
    std::string log_ = scratch_.file("installer.log");
    std::unique_ptr<SessionBus> bus_;
};

TEST_F(ScreenReader, ReadsWhyNoIpodWasFound) {
    const std::string blank = ScratchFile("blank.img");
    testsupport::write_whole_file(blank, std::vector<uint8_t>(1 << 20, 0));
    std::unique_ptr<Child> installer = StartInstaller(blank + "@2048");
    const std::vector<Accessible> window = ReadUntil(*installer, 60s, [](const std::vector<Accessible>& seen) {
        return !Showing(seen, "label", "iPod is not found").empty();
    });
    EXPECT_FALSE(Showing(window, "label", "No disk here looks like an iPod").empty());
    EXPECT_EQ(Showing(window, "push button"), "OK");
    EXPECT_EQ(Showing(window, "graphic"), "iPod");
    ExpectEveryShowingObjectNamed(window);
    EXPECT_TRUE(installer->running()) << "a reader's questions ended the installer:\n" << read_text(log_);
}

// Waiting, installing and done on one install: the disk's line from the
// start, the bar's value rising and at 100 only once the install is done.
TEST_F(ScreenReader, ReadsTheDiskTheProgressAndTheWayBack) {
    const std::string image = ScratchFile("ipod.img");
    testsupport::build_simulated_video_ipod(image, 240ull << 20);
    std::unique_ptr<Child> installer = StartInstaller(image + "@2048");

    std::vector<double> values;
    const std::vector<Accessible> first = ReadUntil(*installer, 60s, [&](const std::vector<Accessible>& seen) {
        return !Showing(seen, "label", "Now Installing").empty();
    });
    EXPECT_FALSE(Showing(first, "label", "Disk: " + image + " (vendor ").empty()) << "the disk is not named";
    EXPECT_EQ(Showing(first, "push button"), "Cancel");
    ExpectEveryShowingObjectNamed(first);

    const std::vector<Accessible> done = ReadUntil(*installer, 600s, [&](const std::vector<Accessible>& seen) {
        if (const double value = BarValue(seen); value >= 0) values.push_back(value);
        return !Showing(seen, "label", "The installation completed successfully").empty();
    });
    EXPECT_EQ(BarValue(done), 100);
    EXPECT_FALSE(Showing(done, "label", "Backup of the iPod's system area: ").empty());
    EXPECT_NE(Showing(done, "label", "Backup of the iPod's system area: ").find("way back: \"skarpel " + image),
              std::string::npos);
    EXPECT_FALSE(Showing(done, "label", "Disk: " + image).empty());
    EXPECT_EQ(Showing(done, "push button"), "Finish");
    ExpectEveryShowingObjectNamed(done);
    // The bar was read on its way; that it reaches 100 only after the final
    // check the window's own test shows, step by step.
    ASSERT_FALSE(values.empty());
    EXPECT_TRUE(std::is_sorted(values.begin(), values.end()));
    EXPECT_TRUE(std::any_of(values.begin(), values.end(), [](double value) { return value > 0 && value < 100; }));
    EXPECT_TRUE(installer->running()) << "a reader's questions ended the installer:\n" << read_text(log_);
}

TEST_F(ScreenReader, ReadsWhyTheInstallFailed) {
    const std::string image = ScratchFile("ipod.img");
    testsupport::build_simulated_video_ipod(image, 240ull << 20);
    // The patching tool's first write fails.
    std::unique_ptr<Child> installer = StartInstaller(image + "@2048", {{"QUORBEL_FAULT_PLAN", "1/write:1+"}});
    const std::vector<Accessible> window = ReadUntil(*installer, 600s, [](const std::vector<Accessible>& seen) {
        return !Showing(seen, "label", "Failed In Installation").empty();
    });
    // The reason in words, the step only in brackets behind them, and the log.
    const std::string reason = ShowingWith(window, "label", "The log of this install is ");
    EXPECT_NE(reason.find(" ("), std::string::npos) << reason;
    EXPECT_NE(reason.find(image), std::string::npos) << "the disk is not named by its path: " << reason;
    EXPECT_EQ(Showing(window, "push button"), "OK");
    ExpectEveryShowingObjectNamed(window);
    EXPECT_TRUE(installer->running()) << "a reader's questions ended the installer:\n" << read_text(log_);
}

}  // namespace
