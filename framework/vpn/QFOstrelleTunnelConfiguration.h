/** @brief The tunnel settings the vendor server sends, read from its configuration document. */
#pragma once

#include "framework/core/addresses/QFIPAddress.h"

#include <QList>
#include <QString>
#include <QStringList>

#include <optional>
#include <utility>

/// The document is not read as XML: its values are taken with fixed, case-sensitive patterns in
/// which "." stops at a line break, so the configuration element and all it holds must lie on one
/// line (servers send it so). A value.
struct QFOstrelleTunnelConfiguration {
    enum DNSMode : qint64 { Full = 0, Split = 1, Off = 2 };

    QFIPAddress ipv4Address;
    QFIPAddress mask;
    QFIPAddress serverInternalIPv4Address;
    QList<QFIPAddress> dnsServers;
    QList<QFIPAddress> winsServers;
    /// Pushed routes [network address, mask], in document order.
    QList<std::pair<QFIPAddress, QFIPAddress>> ipv4Routes;
    /// The server pushed the area 0.0.0.0/0.0.0.0.
    bool allTraffic = false;

    /// The settings of a reply, or nothing when it lacks the configuration element, the node or
    /// the node's address triple, or when one of the three addresses is not valid. DNS and WINS
    /// entries that are not valid addresses or read "0.0.0.0" are skipped, as are areas whose
    /// address or mask is not valid.
    static std::optional<QFOstrelleTunnelConfiguration> parse(const QString& reply);

    /// Full with DNS servers and all traffic, split with DNS servers alone, off without any.
    DNSMode dnsMode() const;
    /// The engine control lines that carry these settings to the application, in their order:
    /// addresses, routes (the all-traffic route last), DNS and WINS servers, the DNS mode.
    QStringList controlLines() const;
};
