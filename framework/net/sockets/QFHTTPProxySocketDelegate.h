/** @brief Where an HTTP proxy socket gets the credentials its proxy demands. */
#pragma once

#include <QString>
#include <QVariantMap>

#include <optional>

class QFHTTPProxySocket;

/// Called on the thread that connects; it may block while the user is asked.
class QFHTTPProxySocketDelegate {
public:
    virtual ~QFHTTPProxySocketDelegate() = default;
    /// {"username", "password"} for the proxy of that kind (always "http"), or nothing.
    virtual std::optional<QVariantMap> needUsernamePassword(const QString& proxyKind,
                                                            QFHTTPProxySocket* socket) = 0;
};
