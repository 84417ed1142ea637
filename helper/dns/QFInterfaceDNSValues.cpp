/*
 * Checks and reshapes the untrusted parts of a tunnel's DNS and proxy request into the
 * dictionaries, service order and service name used with the key store. The functions keep no
 * state, and only the service lookup reads the store; none writes to it. Search domains are
 * filtered first, then the domain is chosen, which may add to that list, and both then go into the
 * DNS dictionary. Unusable input is dropped or replaced by a default rather than reported, so
 * callers get no error from here.
 */
#include "helper/dns/QFInterfaceDNSValues.h"

#include "framework/core/addresses/QFIPAddress.h"
#include "framework/host/QFNetworkService.h"
#include "framework/platform/store/QFDynamicStore.h"

#include <cmath>

namespace {

bool isString(const QVariant& value) {
    return value.typeId() == QMetaType::QString;
}

// Booleans and numeric strings do not count, so a port sent as "8080" makes addProxy skip the
// whole entry.
bool isNumber(const QVariant& value) {
    switch (value.typeId()) {
    case QMetaType::Int:
    case QMetaType::UInt:
    case QMetaType::Long:
    case QMetaType::ULong:
    case QMetaType::LongLong:
    case QMetaType::ULongLong:
    case QMetaType::Double:
    case QMetaType::Float:
        return true;
    default:
        return false;
    }
}

QStringList stringElements(const QVariant& value) {
    QStringList result;
    for (const QVariant& item : value.toList()) {
        if (isString(item)) {
            result.append(item.toString());
        }
    }
    return result;
}

/// Adds host, port and enable entries for a proxy given as [host, port, ...].
void addProxy(QVariantMap& result, const QVariant& entry, const QString& prefix,
              qlonglong defaultPort) {
    const QVariantList parameters = entry.toList();
    if (entry.typeId() != QMetaType::QVariantList || parameters.size() < 2 ||
        !isString(parameters[0]) || !isNumber(parameters[1])) {
        return;
    }
    // A number of any kind counts by its integer value; 65535 is a port like any other.
    const double given = parameters[1].toDouble();
    // The range is tested before the cast because converting NaN or an out-of-range double to an
    // integer is undefined. Fractions are cut off: 3128.7 gives 3128, while 0, 0.5 and 65536 give
    // the default port.
    const qlonglong port =
        std::isfinite(given) && given >= 1 && given < 65536 ? qlonglong(given) : defaultPort;
    result.insert(prefix + QStringLiteral("Proxy"), parameters[0].toString());
    result.insert(prefix + QStringLiteral("Port"), port);
    result.insert(prefix + QStringLiteral("Enable"), qlonglong(1));
}

} // namespace

// Only ASCII letters, digits, dot, hyphen and underscore pass. An empty string passes too, so
// chooseDomain tests for emptiness separately.
bool QFInterfaceDNSValues::isAcceptedDomain(const QString& domain) {
    for (const QChar c : domain) {
        const char16_t u = c.unicode();
        const bool accepted = (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') ||
                              (u >= '0' && u <= '9') || u == '.' || u == '-' || u == '_';
        if (!accepted) {
            return false;
        }
    }
    return true;
}

QStringList QFInterfaceDNSValues::acceptedSearchDomains(const QVariantList& searchDomains) {
    QStringList kept;
    for (const QVariant& item : searchDomains) {
        if (isString(item) && isAcceptedDomain(item.toString()) &&
            !kept.contains(item.toString())) {
            kept.append(item.toString());
        }
    }
    return kept;
}

// Changes `searchDomains` when it is empty, so call this before building the DNS dictionary. With
// no usable domain and no search domains, "utun3" yields "utun3.tolvane" both as the result and as
// the only search domain. A list that already has entries is left as it is, even if the chosen
// domain is not among them.
QString QFInterfaceDNSValues::chooseDomain(const QString& domain, QStringList& searchDomains,
                                           const QString& interface) {
    QString chosen = isAcceptedDomain(domain) ? domain : QString();
    if (chosen.isEmpty()) {
        chosen = searchDomains.isEmpty() ? interface + QStringLiteral(".tolvane")
                                         : searchDomains.first();
    }
    if (searchDomains.isEmpty()) {
        searchDomains.append(chosen);
    }
    return chosen;
}

QStringList QFInterfaceDNSValues::acceptedServers(const QVariantList& servers, bool hasIPv4,
                                                  bool hasIPv6) {
    QStringList kept;
    for (const QVariant& item : servers) {
        if (!isString(item)) {
            continue;
        }
        // Duplicates are compared by the text the parsed address returns, which is also what is
        // stored, not by the text in the request.
        const QFIPAddress address(item.toString());
        if (!address.isValid() || kept.contains(address.address())) {
            continue;
        }
        // A server is kept only if the interface has an address of the same IP version; the
        // request's order is preserved.
        if ((address.ipVersion() == 4 && hasIPv4) || (address.ipVersion() == 6 && hasIPv6)) {
            kept.append(address.address());
        }
    }
    return kept;
}

QVariantMap QFInterfaceDNSValues::dnsDictionary(const QStringList& servers,
                                                const QStringList& searchDomains,
                                                const QString& domain) {
    // The same list serves both as search suffixes and as the domains whose lookups go to these
    // servers.
    return {{QStringLiteral("ServerAddresses"), servers},
            {QStringLiteral("SearchDomains"), searchDomains},
            {QStringLiteral("SupplementalMatchDomains"), searchDomains},
            {QStringLiteral("DomainName"), domain}};
}

// Each proxy kind stands alone: a missing or malformed entry adds no keys and does not affect the
// others.
QVariantMap QFInterfaceDNSValues::proxiesDictionary(const QVariantMap& proxies) {
    QVariantMap result;
    const QVariant automatic = proxies.value(QStringLiteral("proxy-automatic"));
    const QVariantList automaticParameters = automatic.toList();
    if (automatic.typeId() == QMetaType::QVariantList && !automaticParameters.isEmpty() &&
        isString(automaticParameters[0])) {
        result.insert(QStringLiteral("ProxyAutoConfigURLString"),
                      automaticParameters[0].toString());
        result.insert(QStringLiteral("ProxyAutoConfigEnable"), qlonglong(1));
    }
    addProxy(result, proxies.value(QStringLiteral("proxy-http")), QStringLiteral("HTTP"), 8080);
    addProxy(result, proxies.value(QStringLiteral("proxy-https")), QStringLiteral("HTTPS"), 8080);
    addProxy(result, proxies.value(QStringLiteral("proxy-socks")), QStringLiteral("SOCKS"), 1080);
    return result;
}

QStringList QFInterfaceDNSValues::orderWithServiceFirst(const QVariant& order,
                                                        const QString& serviceId) {
    // Removing the service before prepending it keeps it from appearing twice: [A, B, C] with C
    // becomes [C, A, B], and repeating the call changes nothing. A missing order gives just [C].
    return QStringList{serviceId} + orderWithoutService(order, serviceId);
}

// Drops every occurrence of the service, and also entries that are not strings; the rest keep
// their order.
QStringList QFInterfaceDNSValues::orderWithoutService(const QVariant& order,
                                                      const QString& serviceId) {
    QStringList result;
    for (const QString& entry : stringElements(order)) {
        if (entry != serviceId) {
            result.append(entry);
        }
    }
    return result;
}

// Matches by prefix and case, so "en0" and "tap1" qualify but "utun3" does not.
bool QFInterfaceDNSValues::isTapFamily(const QString& interface) {
    for (const char* prefix : {"tap", "vtap", "feth", "en"}) {
        if (interface.startsWith(QLatin1String(prefix))) {
            return true;
        }
    }
    return false;
}

QString QFInterfaceDNSValues::serviceIdentifier(const QFDynamicStore& store,
                                                const QString& interface) {
    if (interface.startsWith(QStringLiteral("ppp"))) {
        for (const QString& key : store.keyList(QStringLiteral("State:/Network/Service/.*/PPP"))) {
            if (store.value(key).toMap().value(QStringLiteral("InterfaceName")).toString() ==
                interface) {
                // Splitting "State:/Network/Service/ABC/PPP" at the slashes puts the service
                // identifier "ABC" at index 3.
                return key.split(QLatin1Char('/')).value(3);
            }
        }
    }
    // Also reached by a ppp interface that no PPP key in the store names.
    return QString::fromLatin1(QFNetworkService::kServicePrefix) + interface;
}
