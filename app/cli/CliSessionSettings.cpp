/*
 * Turns the engine's control lines and the profile's meta commands into the content of the DNS
 * requests. applyControlLine stores what the engine sent, completeSession merges that with the
 * profile into the final mode and lists, and registration and removal read the result. Until
 * completeSession runs the mode is off, and both return nothing.
 */
#include "app/cli/CliSessionSettings.h"

#include "app/core/connections/QFInterfaceDNSRegistration.h"
#include "framework/config/QFVPNConfiguration.h"
#include "framework/core/addresses/QFIPAddress.h"
#include "framework/core/addresses/QFIPNetwork.h"

namespace {

/// The canonical text of `text` when it is an address; empty otherwise.
QString addressText(const QString& text) {
    const QFIPAddress address(text);
    return address.isValid() ? address.address() : QString();
}

// Keeps the first occurrence and its position. Entries are compared as exact text, and empty ones,
// such as addressText gives for a non-address, are dropped.
void appendNew(QStringList& list, const QString& text) {
    if (!text.isEmpty() && !list.contains(text)) {
        list.append(text);
    }
}

/// The first parameter of every occurrence of the profile's meta command `name` that has one.
QStringList firstParameters(const QFVPNConfiguration& profile, const QString& name) {
    QStringList result;
    for (const QStringList& parameters :
         profile.getMetaCommands(name).value_or(QFVPNConfiguration::Occurrences())) {
        if (!parameters.isEmpty()) {
            result.append(parameters.first());
        }
    }
    return result;
}

} // namespace

void CliSessionSettings::applyControlLine(const QString& line) {
    const QStringList parts = line.split(QStringLiteral(", "));
    const QString& key = parts.first();
    const QString value = parts.value(1);
    // Tested before the check for an empty value, because this key counts without one.
    if (key == QStringLiteral("AUTH_FAILED")) {
        m_authenticationFailed = true;
        return;
    }
    if (value.isEmpty()) {
        return;
    }
    if (key == QStringLiteral("ServerIPv4Address")) {
        // The server's end of the tunnel is the gateway of every tunnel route.
        m_ipv4Gateway = addressText(value);
    } else if (key == QStringLiteral("ServExternalIPv4Address")) {
        m_serverExternalIPv4Address = addressText(value);
    } else if (key == QStringLiteral("IPv4Route")) {
        if (parts.size() >= 3 && QFIPNetwork(value, parts.at(2)).isDefault()) {
            m_allIPv4Traffic = true;
        }
    } else if (key == QStringLiteral("DNS")) {
        appendNew(m_pushedDNS, addressText(value));
    } else if (key == QStringLiteral("WINS")) {
        appendNew(m_pushedWINS, addressText(value));
    } else if (key == QStringLiteral("DNSMode")) {
        // An unrecognised word leaves the mode from an earlier line in place.
        if (value == QStringLiteral("full")) {
            m_pushedDNSMode = DNSMode::Full;
        } else if (value == QStringLiteral("split")) {
            m_pushedDNSMode = DNSMode::Split;
        } else if (value == QStringLiteral("off")) {
            m_pushedDNSMode = DNSMode::Off;
        }
    } else if (key == QStringLiteral("Interface")) {
        m_interface = value;
    }
}

void CliSessionSettings::completeSession(const QFVPNConfiguration& profile) {
    const QString chosen = profile.getFirstParameterForMetaCommand(QStringLiteral("dns"));
    if (chosen == QStringLiteral("full")) {
        m_dnsMode = DNSMode::Full;
    } else if (chosen == QStringLiteral("split")) {
        m_dnsMode = DNSMode::Split;
    } else if (chosen == QStringLiteral("off")) {
        m_dnsMode = DNSMode::Off;
    } else {
        // Reached when the profile names no mode or an unknown one. With no profile entry, an
        // engine "off" gives Off; with neither, the result is Split.
        m_dnsMode = m_pushedDNSMode.value_or(DNSMode::Split);
    }
    // The lists are rebuilt from nothing, so a repeated call does not pile up entries, and with
    // the mode off they stay empty. The engine's own lists are kept apart and remain unchanged.
    m_dnsServers.clear();
    m_winsServers.clear();
    m_searchDomains.clear();
    if (m_dnsMode == DNSMode::Off) {
        return;
    }
    // The profile's own servers come first.
    for (const QString& server :
         firstParameters(profile, QStringLiteral("dnsserver")) + m_pushedDNS) {
        appendNew(m_dnsServers, server);
    }
    for (const QString& server :
         firstParameters(profile, QStringLiteral("winsserver")) + m_pushedWINS) {
        appendNew(m_winsServers, server);
    }
    for (const QString& domain : firstParameters(profile, QStringLiteral("dnsdomain"))) {
        appendNew(m_searchDomains, domain);
    }
}

std::optional<QVariantMap>
CliSessionSettings::registration(const QFVPNConfiguration& profile) const {
    // The interface identifies the registration, so without its name there is nothing to send.
    // removal tests the same two conditions, which keeps the pair matched: what was not registered
    // is not removed.
    if (m_dnsMode == DNSMode::Off || m_interface.isEmpty()) {
        return std::nullopt;
    }
    QFInterfaceDNSRegistration registration;
    registration.dnsServers = m_dnsServers;
    registration.winsServers = m_winsServers;
    registration.searchDomains = m_searchDomains;
    registration.ipv4Gateway = m_ipv4Gateway;
    // The vendor's tunnel carries IPv4 only: no IPv6 gateway or all-traffic flag.
    registration.fullDNS = m_dnsMode == DNSMode::Full;
    registration.vpnServer = m_serverExternalIPv4Address;
    registration.allIPv4Traffic = m_allIPv4Traffic;
    registration.interface = m_interface;
    return registration.content(profile);
}

std::optional<QVariantMap> CliSessionSettings::removal() const {
    if (m_dnsMode == DNSMode::Off || m_interface.isEmpty()) {
        return std::nullopt;
    }
    return QVariantMap{{QStringLiteral("interface"), m_interface}};
}

QVariantMap CliSessionSettings::proxies(const QFVPNConfiguration& profile) {
    return QFInterfaceDNSRegistration::proxies(profile);
}
