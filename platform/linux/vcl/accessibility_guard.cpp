// A guard in front of the toolkit's bridge to assistive technology.
//
// Screen readers reach the window through AT-SPI: the toolkit registers one
// object for the whole tree of accessible objects on the accessibility bus
// and answers their calls.  For org.freedesktop.DBus.Properties it reads a
// second argument of every call, which GetAll does not carry, so a reader's
// GetAll made the program read past the call's arguments and end (a SIGSEGV).
// The guard takes that object's place on the bus: it answers a Properties
// call that lacks the arguments its member needs with an error and hands
// every other call, unchanged, to the toolkit's object.
#include <QAccessible>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusVirtualObject>
#include <QPointer>
#include <QTimer>

#include "platform/linux/vcl/native.h"

namespace vcl {
namespace {

const QString kAccessibleTree = QStringLiteral("/org/a11y/atspi/accessible");
const QString kBusName = QStringLiteral("a11y");  // the toolkit's name for its connection to the bus
const QString kProperties = QStringLiteral("org.freedesktop.DBus.Properties");

// How many arguments the toolkit's handler reads for each member.
int ArgumentsRead(const QString& member) {
    if (member == QLatin1String("Set")) return 3;
    return 2;  // Get, GetAll, and anything else it is asked
}

class BridgeGuard : public QDBusVirtualObject {
public:
    explicit BridgeGuard(QObject* parent) : QDBusVirtualObject(parent) {}
    void Guard(QDBusVirtualObject* bridge) { bridge_ = bridge; }
    QDBusVirtualObject* Guarded() const { return bridge_.data(); }

    QString introspect(const QString& path) const override { return bridge_ ? bridge_->introspect(path) : QString(); }

    bool handleMessage(const QDBusMessage& message, const QDBusConnection& connection) override {
        if (!bridge_) return false;
        if (message.interface() == kProperties && message.arguments().size() < ArgumentsRead(message.member())) {
            connection.send(message.createErrorReply(QStringLiteral("org.freedesktop.DBus.Error.NotSupported"),
                                                     QStringLiteral("not answered by this program: ") +
                                                         message.member()));
            return true;
        }
        return bridge_->handleMessage(message, connection);
    }

private:
    QPointer<QDBusVirtualObject> bridge_;
};

// Puts the guard in front of the toolkit's object once the toolkit has
// registered it, and again whenever the toolkit registers it anew (when
// assistive technology is turned off and on).
void GuardBridge(BridgeGuard* guard) {
    QDBusConnection bus(kBusName);
    if (!bus.isConnected()) return;
    QObject* registered = bus.objectRegisteredAt(kAccessibleTree);
    if (!registered || registered == guard) return;
    auto* bridge = qobject_cast<QDBusVirtualObject*>(registered);
    if (!bridge) return;
    bus.unregisterObject(kAccessibleTree);
    guard->Guard(bridge);
    if (!bus.registerVirtualObject(kAccessibleTree, guard, QDBusConnection::SubPath))
        bus.registerVirtualObject(kAccessibleTree, bridge, QDBusConnection::SubPath);  // as it was
}

// The toolkit turns accessibility on and then, in the same event, registers
// its object and announces the program to readers; the guard goes in front of
// it as soon as that event has returned, before any reader can have found
// the program.
class ActivationWatch : public QAccessible::ActivationObserver {
public:
    void Watch(BridgeGuard* guard) { guard_ = guard; }
    void accessibilityActiveChanged(bool active) override {
        if (!active || !guard_) return;
        QPointer<BridgeGuard> guard = guard_;
        QTimer::singleShot(0, guard_.data(), [guard] {
            if (guard) GuardBridge(guard);
        });
    }

private:
    QPointer<BridgeGuard> guard_;
};

}  // namespace

void StartAccessibilityGuard(QObject* application) {
    auto* guard = new BridgeGuard(application);
    static ActivationWatch watch;  // lives as long as the toolkit's list of observers
    watch.Watch(guard);
    QAccessible::installActivationObserver(&watch);  // once: the list holds each observer once
    // And a look every tenth of a second, for a registration made anew.
    auto* timer = new QTimer(application);
    QObject::connect(timer, &QTimer::timeout, guard, [guard] { GuardBridge(guard); });
    timer->start(100);
}

}  // namespace vcl
