// The disk service on the system bus: udisks2 opens a block device for a user
// who may not open it, once the system's policy (polkit) allows it, and
// re-reads a disk's partition table.  On a desktop the policy asks for the
// administrator's password in the desktop's own dialog, which the call waits
// for.
#include <fcntl.h>
#include <unistd.h>

#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusError>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusUnixFileDescriptor>
#include <QDBusVariant>
#include <QVariantMap>

#include <cerrno>
#include <cstring>

#include "platform/disk_service.h"

namespace platform {
namespace {

const QString kService = QStringLiteral("org.freedesktop.UDisks2");
const QString kManagerPath = QStringLiteral("/org/freedesktop/UDisks2/Manager");
const QString kManager = QStringLiteral("org.freedesktop.UDisks2.Manager");
const QString kBlock = QStringLiteral("org.freedesktop.UDisks2.Block");

// Long enough for a person to type the administrator's password.
constexpr int kCallTimeoutMs = 5 * 60 * 1000;

std::string words_of(const QDBusError& error) {
    return error.message().isEmpty() ? error.name().toStdString() : error.message().toStdString();
}

// An error that the system's policy gave, as opposed to one of the bus.
bool is_refusal(const QDBusError& error) {
    return error.name().startsWith(QStringLiteral("org.freedesktop.UDisks2.Error.NotAuthorized")) ||
           error.type() == QDBusError::AccessDenied;
}

class UdisksService : public DiskService {
public:
    int open_device(const std::string& path, DiskAccess access, bool exclusive, std::string& problem) override {
        QString object;
        if (!find_block(path, object, problem)) return -1;
        QDBusMessage call = QDBusMessage::createMethodCall(kService, object, kBlock, QStringLiteral("OpenDevice"));
        QVariantMap options;
        options.insert(QStringLiteral("flags"), QVariant::fromValue<int>(open_flags(exclusive)));
        call << QString::fromLatin1(mode_of(access)) << options;
        QDBusMessage reply;
        if (!ask(call, path, "open", reply, problem)) return -1;
        const auto descriptor = qvariant_cast<QDBusUnixFileDescriptor>(reply.arguments().value(0));
        // The message's descriptor goes with the message; this copy is ours.
        int fd = descriptor.isValid() ? ::fcntl(descriptor.fileDescriptor(), F_DUPFD_CLOEXEC, 3) : -1;
        if (fd < 0) {
            problem = "udisks2 gave no descriptor for " + path;
            errno = EIO;
        }
        return fd;
    }

    bool rescan(const std::string& path, std::string& problem) override {
        QString object;
        if (!find_block(path, object, problem)) return false;
        QDBusMessage call = QDBusMessage::createMethodCall(kService, object, kBlock, QStringLiteral("Rescan"));
        call << QVariantMap();
        QDBusMessage reply;
        return ask(call, path, "re-read the partition table of", reply, problem);
    }

private:
    static const char* mode_of(DiskAccess access) {
        switch (access) {
            case DiskAccess::read_only: return "r";
            case DiskAccess::write_only: return "w";
            case DiskAccess::read_write:
            case DiskAccess::read_write_deferred: return "rw";
        }
        return "r";
    }

    // The flags the raw transfers rely on: no page cache.  Whoever holds the
    // descriptor flushes behind each write that must be on the medium when
    // it returns (see the raw disk), instead of O_SYNC's two flushes.
    static int open_flags(bool exclusive) {
        int flags = O_DIRECT | O_CLOEXEC;
        if (exclusive) flags |= O_EXCL;
        return flags;
    }

    // Calls and waits, letting the policy ask the person at the desktop.
    bool ask(QDBusMessage& call, const std::string& path, const char* what, QDBusMessage& reply,
             std::string& problem) {
        call.setInteractiveAuthorizationAllowed(true);
        reply = QDBusConnection::systemBus().call(call, QDBus::Block, kCallTimeoutMs);
        if (reply.type() == QDBusMessage::ReplyMessage) return true;
        const QDBusError error(reply);
        if (is_refusal(error)) {
            problem = "the system's disk service (udisks2) was not allowed to " + std::string(what) + " " + path +
                      ": " + words_of(error);
            errno = EACCES;
        } else {
            problem = "the system's disk service (udisks2) could not " + std::string(what) + " " + path + ": " +
                      words_of(error);
            // A disk another holds exclusively is busy, as it is to an open of our own.
            const bool busy = error.message().contains(QString::fromLocal8Bit(std::strerror(EBUSY)));
            errno = busy ? EBUSY : EIO;
        }
        return false;
    }

    // The service's object for the block device at `path`.
    bool find_block(const std::string& path, QString& object, std::string& problem) {
        QDBusConnection bus = QDBusConnection::systemBus();
        if (!bus.isConnected()) {
            problem = "the system bus cannot be reached, so the system's disk service (udisks2) cannot open " + path +
                      ": " + words_of(bus.lastError());
            errno = EACCES;
            return false;
        }
        QDBusMessage call = QDBusMessage::createMethodCall(kService, kManagerPath, kManager,
                                                           QStringLiteral("ResolveDevice"));
        QVariantMap spec;
        spec.insert(QStringLiteral("path"), QString::fromStdString(path));
        call << spec << QVariantMap();
        QDBusMessage reply;
        if (!ask(call, path, "find", reply, problem)) {
            errno = EACCES;
            return false;
        }
        const auto objects = qdbus_cast<QList<QDBusObjectPath>>(reply.arguments().value(0));
        if (objects.isEmpty()) {
            problem = "the system's disk service (udisks2) does not know " + path;
            errno = EACCES;
            return false;
        }
        object = objects.first().path();
        return true;
    }
};

}  // namespace

std::shared_ptr<DiskService> system_disk_service() { return std::make_shared<UdisksService>(); }

}  // namespace platform
