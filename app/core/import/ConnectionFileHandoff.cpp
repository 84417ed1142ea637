/*
 * Passes file paths between instances over the bus, where owning one bus name decides which
 * instance serves. handOff calls OpenFiles at the name, path and interface that registerInstance
 * serves, so the constants here and the interface name in the class's Q_CLASSINFO must agree.
 * Paths that arrive are queued for the open callback.
 */
#include "app/core/import/ConnectionFileHandoff.h"

#include "framework/core/QFLog.h"

#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QFileInfo>
#include <QMetaObject>

const QString ConnectionFileHandoff::kServiceName = QStringLiteral("com.ostrelle.OstrellePathmoor");
const QString ConnectionFileHandoff::kObjectPath =
    QStringLiteral("/com/ostrelle/OstrellePathmoor/Files");

namespace {
const QString kInterface = QStringLiteral("com.ostrelle.OstrellePathmoor.Files");
} // namespace

ConnectionFileHandoff::ConnectionFileHandoff(const QDBusConnection& bus,
                                             std::function<void(const QString&)> open)
    : m_bus(bus), m_open(std::move(open)) {}

ConnectionFileHandoff::~ConnectionFileHandoff() {
    // The bus name stays: the scripting service of this instance answers under it too.
    if (m_registered) {
        m_bus.unregisterObject(kObjectPath);
    }
}

bool ConnectionFileHandoff::registerInstance() {
    if (!m_bus.isConnected() || !m_bus.registerService(kServiceName)) {
        return false;
    }
    // Exports the slots marked Q_SCRIPTABLE and no others. If that fails the name is given up
    // again, so that callers do not reach an owner without the object.
    if (!m_bus.registerObject(kObjectPath, this, QDBusConnection::ExportScriptableSlots)) {
        m_bus.unregisterService(kServiceName);
        return false;
    }
    m_registered = true;
    return true;
}

bool ConnectionFileHandoff::handOff(const QDBusConnection& bus, const QStringList& paths) {
    QDBusConnection connection = bus;
    if (!connection.isConnected()) {
        return false;
    }
    QDBusMessage call = QDBusMessage::createMethodCall(kServiceName, kObjectPath, kInterface,
                                                       QStringLiteral("OpenFiles"));
    call << paths;
    // Blocks the caller for at most 10 seconds. A timeout comes back as an error message and, like
    // any other error, counts as not taken.
    const QDBusMessage reply = connection.call(call, QDBus::Block, 10'000);
    if (reply.type() != QDBusMessage::ReplyMessage) {
        QFLog::error(QStringLiteral("open"),
                     QStringLiteral("hand files to the running instance: ") + reply.errorMessage());
        return false;
    }
    return true;
}

void ConnectionFileHandoff::OpenFiles(const QStringList& paths) {
    for (const QString& path : paths) {
        // Only absolute paths mean the same file to both instances.
        if (!QFileInfo(path).isAbsolute()) {
            QFLog::notice(QStringLiteral("open"),
                          QStringLiteral("a relative path from another instance is ignored"));
            continue;
        }
        // The lambda holds its own copy of the path, since it runs after this call has returned.
        // Calls still queued when this object is destroyed are dropped.
        QMetaObject::invokeMethod(
            this, [this, path] { m_open(path); }, Qt::QueuedConnection);
    }
}
