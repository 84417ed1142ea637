/** @brief The vendor SSL VPN's HTTP request texts and the checks of the server's replies. */
#pragma once

#include <QString>

#include <optional>

/// Every request the engine writes, as text (sent as its UTF-8 bytes), and the readers of the
/// replies it takes back. Pure functions: no state, safe on any thread.
class QFOstrelleRequests {
public:
    /// The user agent every request names.
    static QString userAgent();

    /// The form body of the login, both values URL-encoded.
    static QString loginBody(const QString& username, const QString& password);
    /// The whole login request; Content-Length counts the body's UTF-8 bytes.
    static QString loginRequest(const QString& username, const QString& password);
    /// The session token in the login reply's header block: the shortest non-empty run after
    /// "authtok=" that a ";" follows. Nothing when there is none.
    static std::optional<QString> tokenFromLoginReply(const QString& header);

    /// The request that turns the TLS stream into a tunnel.
    static QString tunnelRequest(qint64 tunnelPort, const QString& host, const QString& token);
    /// True when the reply's header accepts the tunnel.
    static bool tunnelReplyAccepted(const QString& header);

    /// The request for the tunnel configuration document, and the one that closes the exchange.
    static QString configurationRequest(const QString& token);
    static QString configurationDoneRequest(const QString& token);
    /// True when the reply holds both markers of the configuration element.
    static bool configurationReplyHasMarkers(const QString& reply);

    /// The logout request.
    static QString logoutRequest(const QString& token);
};
