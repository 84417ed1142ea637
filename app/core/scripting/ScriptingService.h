/** @brief The application's scripting commands as a session-bus service. */
#pragma once

#include "framework/core/QFError.h"

#include <QDBusConnection>
#include <QDBusObjectPath>
#include <QHash>
#include <QList>
#include <QObject>
#include <QSet>
#include <QString>

#include <memory>

class AppleScriptConnection;
class VPNConnectionManager;

/// Answers on the bus name "com.ostrelle.OstrellePathmoor" (taking it unless the application
/// owns it already) and exports, at "/com/ostrelle/
/// OstrellePathmoor", the interface "com.ostrelle.OstrellePathmoor.Application": the commands
/// connect, disconnect (by display name), connect all and disconnect all, and the connection
/// elements (`ConnectionList`, object paths in the manager's order). Each connection is an
/// `AppleScriptConnection` at "/com/ostrelle/OstrellePathmoor/Connections/<id>", kept in step
/// with the manager's list. The introspection document carries, as the annotation
/// "com.ostrelle.OstrellePathmoor.ScriptingName", the scripting dictionary's term of every
/// command, element and property.
///
/// A name that matches no connection does nothing and is no error: the commands return nothing.
/// A connection whose id (its profile folder's name) is no object path element ("office-a") has
/// no element and is left out of the list, with a log line; the other connections are served.
///
/// Thread contract: made, started and destroyed on the main thread; the bus delivers the calls
/// there, and the manager's list signals arrive there.
class ScriptingService : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "com.ostrelle.OstrellePathmoor.Application")
    Q_CLASSINFO("D-Bus Introspection",
                "  <interface name=\"com.ostrelle.OstrellePathmoor.Application\">\n"
                "    <method name=\"Connect\">\n"
                "      <annotation name=\"com.ostrelle.OstrellePathmoor.ScriptingName\" "
                "value=\"connect\"/>\n"
                "      <arg name=\"name\" type=\"s\" direction=\"in\"/>\n"
                "    </method>\n"
                "    <method name=\"Disconnect\">\n"
                "      <annotation name=\"com.ostrelle.OstrellePathmoor.ScriptingName\" "
                "value=\"disconnect\"/>\n"
                "      <arg name=\"name\" type=\"s\" direction=\"in\"/>\n"
                "    </method>\n"
                "    <method name=\"ConnectAll\">\n"
                "      <annotation name=\"com.ostrelle.OstrellePathmoor.ScriptingName\" "
                "value=\"connect all\"/>\n"
                "    </method>\n"
                "    <method name=\"DisconnectAll\">\n"
                "      <annotation name=\"com.ostrelle.OstrellePathmoor.ScriptingName\" "
                "value=\"disconnect all\"/>\n"
                "    </method>\n"
                "    <method name=\"ConnectionList\">\n"
                "      <annotation name=\"com.ostrelle.OstrellePathmoor.ScriptingName\" "
                "value=\"connections\"/>\n"
                "      <arg name=\"connections\" type=\"ao\" direction=\"out\"/>\n"
                "    </method>\n"
                "  </interface>\n")

public:
    static constexpr const char* kServiceName = "com.ostrelle.OstrellePathmoor";
    static constexpr const char* kApplicationPath = "/com/ostrelle/OstrellePathmoor";
    static constexpr const char* kElementFolder = "/com/ostrelle/OstrellePathmoor/Connections";

    /// The object path of the element of connection `id`.
    static QString elementPath(const QString& id);

    /// Answers for `manager`, which must outlive the service (the application holds both and
    /// destroys the service first).
    ScriptingService(std::shared_ptr<VPNConnectionManager> manager, QDBusConnection bus);
    ~ScriptingService() override;

    /// Exports the objects and takes the bus name; an error names what the bus refused.
    QFStatus start();

public Q_SLOTS:
    void Connect(const QString& name);
    void Disconnect(const QString& name);
    void ConnectAll();
    void DisconnectAll();
    QList<QDBusObjectPath> ConnectionList() const;

private:
    /// Exports an element for every connection the manager has and withdraws the others.
    void updateElements();

    const std::shared_ptr<VPNConnectionManager> m_manager;
    QDBusConnection m_bus;
    bool m_started = false;
    bool m_ownsName = false; // taken by this service, so given back by it
    QHash<QString, std::shared_ptr<AppleScriptConnection>> m_elements; // by connection id
    QSet<QString> m_unnamable; // ids the bus cannot name, each logged once
};
