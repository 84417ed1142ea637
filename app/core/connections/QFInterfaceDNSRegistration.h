/** @brief The content of the "setInterfaceDNS" request that registers a session's DNS settings. */
#pragma once

#include <QString>
#include <QStringList>
#include <QVariantMap>

class QFVPNConfiguration;

/// What one session registers with the helper for its tunnel interface.
struct QFInterfaceDNSRegistration {
    QStringList dnsServers;
    QStringList winsServers;
    QStringList searchDomains; ///< the first one is also sent as the domain
    QString ipv4Gateway;       ///< empty: none
    QString ipv6Gateway;
    bool fullDNS = false;
    QString vpnServer;        ///< the server's public address; empty: none
    QVariantMap proxyServers; ///< base of the "proxies" entry
    bool allIPv4Traffic = false;
    bool allIPv6Traffic = false;
    QString interface;

    /// The request's content: exactly its 11 keys, with `profile`'s proxy meta commands over
    /// `proxyServers`.
    QVariantMap content(const QFVPNConfiguration& profile) const;

    /// "46", "4", "6" or "" from the two all-traffic flags.
    static QString allTraffic(bool allIPv4, bool allIPv6);
    /// The profile's meta commands "proxy-automatic", "proxy-http", "proxy-https" and
    /// "proxy-socks" that have parameters, each as its parameter list (last occurrence), with a
    /// positive port (the second parameter of the last three) as a number.
    static QVariantMap proxies(const QFVPNConfiguration& profile, QVariantMap base = {});
};
