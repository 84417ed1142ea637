/** @brief A small DNS client over the user-space stack's UDP: the stack build has none. */
#pragma once

#include "framework/core/addresses/QFIPAddress.h"

#include <QByteArray>
#include <QList>
#include <QString>

#include <chrono>
#include <optional>

/// Asks each server in turn (one query a record type, A before AAAA) and takes the first
/// answer that carries the query's identifier from the server asked. Messages are made and read
/// by `QFDNSMessage`.
///
/// Thread contract: any thread after the stack's interface is up; a look-up blocks its caller.
class QFVirtualResolver {
public:
    /// The resolvers reached through the tunnel.
    static QList<QFIPAddress> defaultServers();

    explicit QFVirtualResolver(QList<QFIPAddress> servers = defaultServers(),
                               std::chrono::milliseconds timeout = std::chrono::seconds(5));

    /// Addresses of `name` for IP version 4, 6, or (any other value) both, unique, in the
    /// servers' order; empty when nothing was found.
    QList<QFIPAddress> lookUp(const QString& name, qint64 ipVersion) const;

private:
    std::optional<QList<QFIPAddress>> ask(const QFIPAddress& server, const QByteArray& query,
                                          quint16 id, int type) const;

    QList<QFIPAddress> m_servers;
    std::chrono::milliseconds m_timeout;
};
