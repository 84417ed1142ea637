/** @brief DNS query and answer messages of the user-space resolver, made and read by glibc. */
#pragma once

#include "framework/core/addresses/QFIPAddress.h"

#include <QByteArray>
#include <QList>
#include <QString>

#include <optional>

/// Pure functions of bytes, so the reading of a server's answer can be fuzzed.
/// Thread contract: stateless; any thread.
class QFDNSMessage {
public:
    QFDNSMessage() = delete;

    /// A query message for `name` and record type (ns_t_a or ns_t_aaaa) with identifier `id`;
    /// empty when the name cannot be put in a query.
    static QByteArray makeQuery(const QString& name, int type, quint16 id);
    /// The addresses of the answer records of `type` in a reply to query `id` (none for a name
    /// that does not exist); nothing when the bytes are not such a reply or report a failure.
    static std::optional<QList<QFIPAddress>> parseAnswer(const QByteArray& reply, quint16 id,
                                                         int type);
};
