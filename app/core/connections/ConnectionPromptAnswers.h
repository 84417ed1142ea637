/** @brief What a prompt answers to on behalf of one connection and one request. */
#pragma once

#include "app/core/connections/CredentialPromptDelegate.h"

#include <memory>

class VPNGUIConnection;

/// Passes a prompt's answers to the connection, which turns them into requests to the helper.
/// A proxy's request ("HTTP Proxy", "SOCKS Proxy", "http_proxy") offers the proxy's address but
/// not the connection's protocol and name, so what the user types for a proxy is never stored
/// as the connection's own login.
///
/// Thread contract: main thread (the prompts answer there); holds the connection weakly.
class ConnectionPromptAnswers : public CredentialPromptDelegate {
public:
    enum class Request { credentials, identity };

    ConnectionPromptAnswers(const std::shared_ptr<VPNGUIConnection>& connection, QString identifier,
                            QString reference, Request request);

    bool offers(Operation operation) const override;
    void sendUsername(const QString& username, const QString& password,
                      const QString& reference) override;
    void disconnect() override;
    QVariantMap getHTTPProxy() override;
    QString getVPNProtocol() override;
    QString getName() override;
    QString getConnectionIdentifier() override { return m_identifier; }
    void userSelectedIdentity(const QByteArray& identity, bool rememberSelection) override;
    QString getServerExternalAddress() override;
    /// The connection's display name, for a proxy's request too.
    QString getDisplayName() override;

private:
    std::weak_ptr<VPNGUIConnection> m_connection;
    const QString m_identifier;
    const QString m_reference;
    const Request m_request;
};
