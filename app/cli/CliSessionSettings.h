/** @brief What one vendor SSL VPN session negotiated, read from the engine's control lines, and
 *  the DNS registration the application makes of it. */
#pragma once

#include <QString>
#include <QStringList>
#include <QVariantMap>

#include <optional>

class QFVPNConfiguration;

/// Collects the engine control lines of one connection attempt (log level 3, "Key, value[, value]")
/// and, when the tunnel is up, settles the DNS mode and lists with the profile's own DNS meta
/// commands on top, as the application does. Before that the DNS mode is off, so an attempt that
/// never came up registers and removes nothing.
///
/// Thread contract: none; its owner serialises every call.
class CliSessionSettings {
public:
    enum class DNSMode { Full = 0, Split = 1, Off = 2 };

    /// Applies one control line. A line with an unknown key, or without the value its key needs,
    /// is ignored.
    void applyControlLine(const QString& line);
    /// Settles the session when the engine reports the tunnel up. DNS mode: the profile's "dns"
    /// ("full", "split", "off") wins over the engine's "DNSMode", which counts as split when the
    /// engine sent none. Unless off, the DNS and WINS lists are the profile's "dnsserver" and
    /// "winsserver" entries followed by the engine's servers, without repeats, and the search
    /// domains are the profile's "dnsdomain" entries.
    void completeSession(const QFVPNConfiguration& profile);

    DNSMode dnsMode() const { return m_dnsMode; }
    QString interfaceName() const { return m_interface; }
    bool authenticationFailed() const { return m_authenticationFailed; }

    /// The content of "setInterfaceDNS"; nothing when the DNS mode is off or no tunnel interface
    /// was named.
    std::optional<QVariantMap> registration(const QFVPNConfiguration& profile) const;
    /// The content of "removeInterfaceDNS"; nothing under the same conditions.
    std::optional<QVariantMap> removal() const;

    /// The "proxies" entry: the profile's meta commands "proxy-automatic", "proxy-http",
    /// "proxy-https" and "proxy-socks" that have parameters, each as its parameter list, with a
    /// positive port (the second parameter of the last three) as a number.
    static QVariantMap proxies(const QFVPNConfiguration& profile);

private:
    // As the engine sent them.
    QStringList m_pushedDNS;
    QStringList m_pushedWINS;
    std::optional<DNSMode> m_pushedDNSMode;
    QString m_serverExternalIPv4Address;
    QString m_ipv4Gateway;
    bool m_allIPv4Traffic = false;
    QString m_interface;
    bool m_authenticationFailed = false;

    // Settled when the tunnel is up.
    DNSMode m_dnsMode = DNSMode::Off;
    QStringList m_dnsServers;
    QStringList m_winsServers;
    QStringList m_searchDomains;
};
