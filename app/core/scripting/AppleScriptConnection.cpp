/*
 * Forwards bus property reads and commands straight to the wrapped connection; it caches nothing
 * and emits no change signal, so a script has to read a property again to see a new value.
 */
#include "app/core/scripting/AppleScriptConnection.h"

#include "app/core/connections/VPNGUIConnection.h"

namespace {

// Turns a missing optional into a null QString, which the bus carries as an empty string.
QString textOf(const std::optional<QFIPAddress>& address) {
    return address ? address->address() : QString();
}

} // namespace

// Shares ownership, so the connection stays alive while the element exists, even if its other
// holders drop it.
AppleScriptConnection::AppleScriptConnection(std::shared_ptr<VPNGUIConnection> connection)
    : m_connection(std::move(connection)) {}

QString AppleScriptConnection::name() const {
    return m_connection->getName();
}

QString AppleScriptConnection::state() const {
    return m_connection->getStateString();
}

QString AppleScriptConnection::timeConnected() const {
    return m_connection->getTimeConnectedString();
}

QString AppleScriptConnection::IPv4Address() const {
    return textOf(m_connection->getIPv4Address());
}

QString AppleScriptConnection::IPv6Address() const {
    return textOf(m_connection->getIPv6Address());
}

QString AppleScriptConnection::serverIPv4Address() const {
    return textOf(m_connection->getServerIPv4Address());
}

QString AppleScriptConnection::serverIPv6Address() const {
    return textOf(m_connection->getServerIPv6Address());
}

QString AppleScriptConnection::serverAddress() const {
    return m_connection->getServerExternalAddress();
}

void AppleScriptConnection::Connect() {
    m_connection->connect();
}

void AppleScriptConnection::Disconnect() {
    m_connection->disconnect();
}
