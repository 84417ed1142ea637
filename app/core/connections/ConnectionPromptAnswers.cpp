/*
 * Relays what a prompt collects to one connection, and tells the prompt which operations suit the
 * request at hand. The choice depends on the kind of request and on whether its reference names a
 * proxy; the methods that carry out the operations do not repeat that test. The connection is
 * locked anew for each call, so once it is gone answers are dropped and the texts asked of it come
 * back null. The proxy settings come from the user's preferences and need no connection.
 */
#include "app/core/connections/ConnectionPromptAnswers.h"

#include "app/core/connections/VPNConnectionManager.h"
#include "app/core/connections/VPNGUIConnection.h"
#include "framework/config/preferences/QFPreferences.h"

// The identifier is copied in rather than asked of the connection, so it can still be given after
// the connection is gone.
ConnectionPromptAnswers::ConnectionPromptAnswers(
    const std::shared_ptr<VPNGUIConnection>& connection, QString identifier, QString reference,
    Request request)
    : m_connection(connection), m_identifier(std::move(identifier)),
      m_reference(std::move(reference)), m_request(request) {}

bool ConnectionPromptAnswers::offers(Operation operation) const {
    // With credentials and the reference "HTTP Proxy" this is true, so getHTTPProxy is offered
    // while getVPNProtocol and getName are not; a reference that is no proxy's turns that round.
    // For an identity request only disconnect and userSelectedIdentity remain, whatever the
    // reference.
    const bool proxy = VPNConnectionManager::isProxyRequest(m_reference);
    switch (operation) {
    case Operation::disconnect:
        return true;
    case Operation::sendUsernamePasswordReference:
        return m_request == Request::credentials;
    case Operation::userSelectedIdentity:
        return m_request == Request::identity;
    case Operation::getHTTPProxy:
        return m_request == Request::credentials && proxy;
    case Operation::getVPNProtocol:
    case Operation::getName:
        return m_request == Request::credentials && !proxy;
    // An operation not listed above is declined, so a new one must be added here before it is
    // offered.
    default:
        return false;
    }
}

void ConnectionPromptAnswers::sendUsername(const QString& username, const QString& password,
                                           const QString& reference) {
    // The locked pointer keeps the connection alive until the call returns, even if its last other
    // owner lets go meanwhile.
    if (const auto connection = m_connection.lock()) {
        connection->sendUsername(username, password, reference);
    }
}

void ConnectionPromptAnswers::disconnect() {
    if (const auto connection = m_connection.lock()) {
        connection->disconnect();
    }
}

QVariantMap ConnectionPromptAnswers::getHTTPProxy() {
    // The engine's proxy is the one the attempt wrote into the profile from these settings.
    const auto settings = QFPreferences::userPreferences();
    return {
        {QStringLiteral("server"), settings->stringForKey(QStringLiteral("ProxyServerAddress"))},
        {QStringLiteral("port"), settings->integerForKey(QStringLiteral("ProxyServerPort"))}};
}

QString ConnectionPromptAnswers::getVPNProtocol() {
    const auto connection = m_connection.lock();
    return connection ? connection->getVPNProtocol() : QString();
}

QString ConnectionPromptAnswers::getName() {
    const auto connection = m_connection.lock();
    return connection ? connection->getName() : QString();
}

void ConnectionPromptAnswers::userSelectedIdentity(const QByteArray& identity,
                                                   bool rememberSelection) {
    if (const auto connection = m_connection.lock()) {
        connection->userSelectedIdentity(identity, rememberSelection);
    }
}

QString ConnectionPromptAnswers::getServerExternalAddress() {
    const auto connection = m_connection.lock();
    return connection ? connection->getServerExternalAddress() : QString();
}

// Gives the same text as getName, but stays apart from it because getName is declined for a
// proxy's request.
QString ConnectionPromptAnswers::getDisplayName() {
    const auto connection = m_connection.lock();
    return connection ? connection->getName() : QString();
}
