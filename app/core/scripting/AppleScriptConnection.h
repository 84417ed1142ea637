/** @brief One connection as a scripting element on the session bus: its properties and commands.
 */
#pragma once

#include <QObject>
#include <QString>

#include <memory>

class VPNGUIConnection;

/// Exported at `ScriptingService::elementPath(id)` with the interface
/// "com.ostrelle.OstrellePathmoor.Connection". Every property is text read from the connection at
/// the moment it is asked for; an address the connection does not have reads as "".
///
/// Thread contract: main thread only (the bus delivers its calls there).
class AppleScriptConnection : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "com.ostrelle.OstrellePathmoor.Connection")
    Q_CLASSINFO("D-Bus Introspection",
                "  <interface name=\"com.ostrelle.OstrellePathmoor.Connection\">\n"
                "    <annotation name=\"com.ostrelle.OstrellePathmoor.ScriptingName\" "
                "value=\"connection\"/>\n"
                "    <property name=\"Name\" type=\"s\" access=\"read\">\n"
                "      <annotation name=\"com.ostrelle.OstrellePathmoor.ScriptingName\" "
                "value=\"name\"/>\n"
                "    </property>\n"
                "    <property name=\"State\" type=\"s\" access=\"read\">\n"
                "      <annotation name=\"com.ostrelle.OstrellePathmoor.ScriptingName\" "
                "value=\"state\"/>\n"
                "    </property>\n"
                "    <property name=\"TimeConnected\" type=\"s\" access=\"read\">\n"
                "      <annotation name=\"com.ostrelle.OstrellePathmoor.ScriptingName\" "
                "value=\"time connected\"/>\n"
                "    </property>\n"
                "    <property name=\"IPv4Address\" type=\"s\" access=\"read\">\n"
                "      <annotation name=\"com.ostrelle.OstrellePathmoor.ScriptingName\" "
                "value=\"IPv4 address\"/>\n"
                "    </property>\n"
                "    <property name=\"IPv6Address\" type=\"s\" access=\"read\">\n"
                "      <annotation name=\"com.ostrelle.OstrellePathmoor.ScriptingName\" "
                "value=\"IPv6 address\"/>\n"
                "    </property>\n"
                "    <property name=\"ServerIPv4Address\" type=\"s\" access=\"read\">\n"
                "      <annotation name=\"com.ostrelle.OstrellePathmoor.ScriptingName\" "
                "value=\"server IPv4 address\"/>\n"
                "    </property>\n"
                "    <property name=\"ServerIPv6Address\" type=\"s\" access=\"read\">\n"
                "      <annotation name=\"com.ostrelle.OstrellePathmoor.ScriptingName\" "
                "value=\"server IPv6 address\"/>\n"
                "    </property>\n"
                "    <property name=\"ServerAddress\" type=\"s\" access=\"read\">\n"
                "      <annotation name=\"com.ostrelle.OstrellePathmoor.ScriptingName\" "
                "value=\"server address\"/>\n"
                "    </property>\n"
                "    <method name=\"Connect\">\n"
                "      <annotation name=\"com.ostrelle.OstrellePathmoor.ScriptingName\" "
                "value=\"connect\"/>\n"
                "    </method>\n"
                "    <method name=\"Disconnect\">\n"
                "      <annotation name=\"com.ostrelle.OstrellePathmoor.ScriptingName\" "
                "value=\"disconnect\"/>\n"
                "    </method>\n"
                "  </interface>\n")
    Q_PROPERTY(QString Name READ name)
    Q_PROPERTY(QString State READ state)
    Q_PROPERTY(QString TimeConnected READ timeConnected)
    Q_PROPERTY(QString IPv4Address READ IPv4Address)
    Q_PROPERTY(QString IPv6Address READ IPv6Address)
    Q_PROPERTY(QString ServerIPv4Address READ serverIPv4Address)
    Q_PROPERTY(QString ServerIPv6Address READ serverIPv6Address)
    Q_PROPERTY(QString ServerAddress READ serverAddress)

public:
    explicit AppleScriptConnection(std::shared_ptr<VPNGUIConnection> connection);

    const std::shared_ptr<VPNGUIConnection>& connection() const { return m_connection; }

    QString name() const;
    /// "Connected", "Connecting", "Disconnected", "Disconnecting" or "Authenticating".
    QString state() const;
    /// Empty unless connected.
    QString timeConnected() const;
    QString IPv4Address() const;
    QString IPv6Address() const;
    QString serverIPv4Address() const;
    QString serverIPv6Address() const;
    /// The profile's server address.
    QString serverAddress() const;

public Q_SLOTS:
    /// The element's connect command: starts the connection (only from disconnected).
    void Connect();
    /// The element's disconnect command: a manual disconnect.
    void Disconnect();

private:
    const std::shared_ptr<VPNGUIConnection> m_connection;
};
