/*
 * Mirrors the manager's connection list as objects on the session bus and serves the
 * application-wide commands. start() exports the application object, fills the elements through
 * updateElements(), subscribes that method to later list changes and takes the bus name at the
 * end. m_elements ties the steps together: it owns the exported elements, tells updateElements()
 * what was exported before, and tells the destructor what to withdraw. The commands and
 * ConnectionList() bypass it and ask the manager directly.
 */
#include "app/core/scripting/ScriptingService.h"

#include "app/core/connections/VPNConnectionManager.h"
#include "app/core/connections/VPNGUIConnection.h"
#include "app/core/scripting/AppleScriptConnection.h"

#include "framework/core/QFLog.h"

#include <QDBusConnectionInterface>

#include <algorithm>

namespace {

// The elements' Connect and Disconnect slots are not marked scriptable, so ExportScriptableSlots
// would leave them out.
constexpr QDBusConnection::RegisterOptions kElementOptions =
    QDBusConnection::ExportAllSlots | QDBusConnection::ExportAllProperties;

/// An object path element is one or more of [A-Za-z0-9_]; a connection id is its profile folder's
/// name, which may be anything.
bool isPathElement(const QString& id) {
    // all_of is true for an empty range, hence the separate isEmpty test. The ranges are spelled
    // out because QChar::isLetter would also accept letters such as "ü"; "office_1" passes, while
    // "büro" and "office-1" fail.
    return !id.isEmpty() && std::all_of(id.cbegin(), id.cend(), [](QChar c) {
        return (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z') || (c >= u'0' && c <= u'9') ||
               c == u'_';
    });
}

} // namespace

QString ScriptingService::elementPath(const QString& id) {
    return QString::fromLatin1(kElementFolder) + QLatin1Char('/') + id;
}

ScriptingService::ScriptingService(std::shared_ptr<VPNConnectionManager> manager,
                                   QDBusConnection bus)
    : m_manager(std::move(manager)), m_bus(std::move(bus)) {}

ScriptingService::~ScriptingService() {
    if (!m_started) {
        return;
    }
    if (m_ownsName) {
        m_bus.unregisterService(QString::fromLatin1(kServiceName));
    }
    for (auto it = m_elements.cbegin(); it != m_elements.cend(); ++it) {
        m_bus.unregisterObject(elementPath(it.key()));
    }
    m_bus.unregisterObject(QString::fromLatin1(kApplicationPath));
}

QFStatus ScriptingService::start() {
    const QString operation = QStringLiteral("scripting service on the session bus");
    if (!m_bus.isConnected()) {
        return QFError{QStringLiteral("dbus"), 1,
                       operation + QStringLiteral(": ") + m_bus.lastError().message()};
    }
    if (!m_bus.registerObject(QString::fromLatin1(kApplicationPath), this,
                              QDBusConnection::ExportAllSlots)) {
        return QFError{QStringLiteral("dbus"), 2,
                       QStringLiteral("export ") + QString::fromLatin1(kApplicationPath)};
    }
    // Set before the name is taken: if registerService fails below, the destructor still withdraws
    // the objects exported by then.
    m_started = true;
    updateElements();
    connect(m_manager.get(), &VPNConnectionManager::connectionsChanged, this,
            &ScriptingService::updateElements);
    // Registered last, so a script that finds the name finds the objects too. The application may
    // own the name already (its single-instance hand-off): then it is left to its owner.
    const QString name = QString::fromLatin1(kServiceName);
    // baseService() is this connection's unique name, such as ":1.42". If it owns the name
    // already, m_ownsName stays false and the destructor does not release the name.
    if (m_bus.interface() != nullptr &&
        m_bus.interface()->serviceOwner(name).value() == m_bus.baseService()) {
        return {};
    }
    if (!m_bus.registerService(name)) {
        return QFError{QStringLiteral("dbus"), 3,
                       QStringLiteral("take bus name ") + QString::fromLatin1(kServiceName) +
                           QStringLiteral(": ") + m_bus.lastError().message()};
    }
    m_ownsName = true;
    return {};
}

void ScriptingService::updateElements() {
    QHash<QString, std::shared_ptr<AppleScriptConnection>> current;
    for (const auto& connection : m_manager->connections()) {
        const QString id = m_manager->getIdForConnection(*connection);
        if (id.isEmpty()) {
            continue;
        }
        if (!isPathElement(id)) {
            // The bus cannot name it: a list holding it could not be sent at all.
            if (!m_unnamable.contains(id)) {
                m_unnamable.insert(id);
                QFLog::warning(QStringLiteral("scripting"),
                               QStringLiteral("connection %1 is left out of the scripting "
                                              "elements: its folder name is no object path "
                                              "element")
                                   .arg(id));
            }
            continue;
        }
        auto element = m_elements.value(id);
        // Compared by pointer: an id that now belongs to another connection object gets a new
        // element. The old one is withdrawn first, since registerObject refuses a path already in
        // use.
        if (!element || element->connection() != connection) {
            if (element) {
                m_bus.unregisterObject(elementPath(id));
            }
            element = std::make_shared<AppleScriptConnection>(connection);
            m_bus.registerObject(elementPath(id), element.get(), kElementOptions);
        }
        current.insert(id, element);
    }
    // Runs while m_elements still holds the old elements, so a dropped one leaves the bus before
    // the assignment below releases it. With "a" and "b" exported and "b" and "c" current, only
    // "a" is withdrawn here.
    for (auto it = m_elements.cbegin(); it != m_elements.cend(); ++it) {
        if (!current.contains(it.key())) {
            m_bus.unregisterObject(elementPath(it.key()));
        }
    }
    m_elements = std::move(current);
}

void ScriptingService::Connect(const QString& name) {
    if (const auto connection = m_manager->getConnectionByDisplayName(name)) {
        connection->connect();
    }
}

void ScriptingService::Disconnect(const QString& name) {
    if (const auto connection = m_manager->getConnectionByDisplayName(name)) {
        connection->disconnect();
    }
}

void ScriptingService::ConnectAll() {
    m_manager->connectAll();
}

void ScriptingService::DisconnectAll() {
    m_manager->disconnectAll();
}

QList<QDBusObjectPath> ScriptingService::ConnectionList() const {
    QList<QDBusObjectPath> paths;
    for (const auto& connection : m_manager->connections()) {
        const QString id = m_manager->getIdForConnection(*connection);
        // Walks the manager's list because m_elements is a hash and keeps no order. The test is
        // the one updateElements() applies, and it rejects an empty id too.
        if (isPathElement(id)) {
            paths.append(QDBusObjectPath(elementPath(id)));
        }
    }
    return paths;
}
