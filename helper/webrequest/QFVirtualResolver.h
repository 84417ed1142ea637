/** @brief A small DNS client over the user-space stack's UDP: the stack build has none. */
#pragma once

#include "framework/core/QFIPAddress.h"

#include <QByteArray>
#include <QList>
#include <QString>

#include <chrono>
#include <optional>

/// Asks each server in turn (one query a record type, A before AAAA) and takes the first
/// answer that carries the query's identifier from the server asked. Messages are made and read
/// by glibc's resolver routines; `parseAnswer` is a pure function of the reply's bytes.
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

    /// A query message for `name` and record type (ns_t_a or ns_t_aaaa) with identifier `id`;
    /// empty when the name cannot be put in a query.
    static QByteArray makeQuery(const QString& name, int type, quint16 id);
    /// The addresses of the answer records of `type` in a reply to query `id` (none for a name
    /// that does not exist); nothing when the bytes are not such a reply or report a failure.
    static std::optional<QList<QFIPAddress>> parseAnswer(const QByteArray& reply, quint16 id,
                                                         int type);

private:
    std::optional<QList<QFIPAddress>> ask(const QFIPAddress& server, const QByteArray& query,
                                          quint16 id, int type) const;

    QList<QFIPAddress> m_servers;
    std::chrono::milliseconds m_timeout;
};
