/*
 * Turns one session's DNS, gateway and proxy settings into the key and value map sent to the
 * helper. content() builds the map from the fields, and has allTraffic() condense the two traffic
 * flags and proxies() lay the profile's proxy commands over the session's own. Nothing is stored,
 * so the same fields and profile give the same map.
 */
#include "app/core/connections/QFInterfaceDNSRegistration.h"

#include "framework/config/QFConfigurationText.h"
#include "framework/config/QFVPNConfiguration.h"

QVariantMap QFInterfaceDNSRegistration::content(const QFVPNConfiguration& profile) const {
    // Null gateway and server strings are replaced by empty ones. With search domains "a.example"
    // and "b.example", "domain" is "a.example" and "searchDomains" holds both.
    return {
        {QStringLiteral("dnsServers"), dnsServers},
        {QStringLiteral("winsServers"), winsServers},
        {QStringLiteral("domain"),
         searchDomains.isEmpty() ? QString(QStringLiteral("")) : searchDomains.first()},
        {QStringLiteral("searchDomains"), searchDomains},
        {QStringLiteral("ipv4Gateway"), ipv4Gateway.isNull() ? QStringLiteral("") : ipv4Gateway},
        {QStringLiteral("ipv6Gateway"), ipv6Gateway.isNull() ? QStringLiteral("") : ipv6Gateway},
        {QStringLiteral("fullDNS"), fullDNS},
        {QStringLiteral("vpnServer"), vpnServer.isNull() ? QStringLiteral("") : vpnServer},
        {QStringLiteral("proxies"), proxies(profile, proxyServers)},
        {QStringLiteral("allTraffic"), allTraffic(allIPv4Traffic, allIPv6Traffic)},
        {QStringLiteral("interface"), interface},
    };
}

QString QFInterfaceDNSRegistration::allTraffic(bool allIPv4, bool allIPv6) {
    if (allIPv4 && allIPv6) {
        return QStringLiteral("46");
    }
    if (allIPv4) {
        return QStringLiteral("4");
    }
    return allIPv6 ? QStringLiteral("6") : QStringLiteral("");
}

QVariantMap QFInterfaceDNSRegistration::proxies(const QFVPNConfiguration& profile,
                                                QVariantMap base) {
    for (const char* name : {"proxy-automatic", "proxy-http", "proxy-https", "proxy-socks"}) {
        const QString key = QString::fromLatin1(name);
        const QStringList parameters = profile.getMetaCommand(key).value_or(QStringList());
        if (parameters.isEmpty()) {
            continue;
        }
        QVariantList entry;
        for (qsizetype i = 0; i < parameters.size(); ++i) {
            const qint64 port = QFConfigurationText::leadingInteger(parameters.at(i));
            // "proxy-http" with "proxy.example" and "8080" gives the text and the number 8080. A
            // second parameter without a positive leading number stays text.
            if (i == 1 && key != QStringLiteral("proxy-automatic") && port > 0) {
                entry.append(port);
            } else {
                entry.append(parameters.at(i));
            }
        }
        // Replaces an entry of the same key in `base`; keys without parameters in the profile keep
        // the base's value.
        base.insert(key, entry);
    }
    return base;
}
