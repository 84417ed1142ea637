/** @brief Registration of a network interface as a network service in the key store. */
#include "framework/host/QFNetworkService.h"

#include "framework/core/QFLog.h"
#include "framework/host/QFNetworkInterface.h"
#include "framework/platform/store/QFDynamicStore.h"

#include <QRegularExpression>

namespace {

// Builds, writes and deletes the store keys that present an interface as a network service.
// Registration resolves a service identifier, derives every value from the interface's modes,
// addresses and name servers, then stores them in a fixed order; removal resolves the identifier
// again and deletes a fixed list of keys. The two halves share the identifier recorded in the
// interface object, which is how removal finds what registration wrote. A store failure is logged
// and the remaining keys are still handled.
const QString kSubsystem = QStringLiteral("network-service");
const QString kSessionName = QStringLiteral("TolvaneService");

// For an interface named utun10 the result is "com.quillfen.Tolvane.utun10", so the identifier is
// stable for as long as the interface name is.
QString defaultServiceId(const QFNetworkInterface& interface) {
    return QString::fromLatin1(QFNetworkService::kServicePrefix) + interface.getInterfaceName();
}

// A ppp interface belongs to the PPP service that names it; any other to a service of our own.
QString findServiceId(QFNetworkInterface& interface, const QFDynamicStore& store, bool searchPPP) {
    // An identifier already recorded wins over any search, which keeps registration and removal on
    // the same keys. The test is for null, not for empty.
    if (!interface.serviceId().isNull()) {
        return interface.serviceId();
    }
    QString serviceId;
    if (searchPPP && interface.interfaceClass() == QFNetworkInterface::Ppp) {
        const QStringList keys = store.keyList(QStringLiteral("State:/Network/Service/.*/PPP"));
        for (const QString& key : keys) {
            const QVariantMap value = store.value(key).toMap();
            if (value.value(QStringLiteral("InterfaceName")).toString() ==
                interface.getInterfaceName()) {
                // Splitting "State:/Network/Service/ABC/PPP" at the slashes gives "State:",
                // "Network", "Service", "ABC", "PPP", so index 3 is the service identifier.
                serviceId = key.split(QLatin1Char('/')).value(3);
                break;
            }
        }
    }
    // Also reached by a ppp interface that no PPP service names; it then gets an identifier of our
    // own like other interfaces.
    if (serviceId.isEmpty()) {
        serviceId = defaultServiceId(interface);
    }
    // Recorded even when it is only the default, because `registerInterface` reads it back from
    // the interface after building the keys.
    interface.setServiceId(serviceId);
    return serviceId;
}

QVariantList addressTexts(const QList<QFIPAddress>& addresses) {
    QVariantList texts;
    for (const QFIPAddress& address : addresses) {
        texts.append(address.address());
    }
    return texts;
}

void logFailure(const QFStatus& status) {
    if (status.failed()) {
        QFLog::warning(kSubsystem, status.error().message);
    }
}

} // namespace

// Only reads the store; the writing is left to `registerInterface`. The interface is changed,
// though: the identifier is recorded at the start and the domain when DNS settings exist.
QVariantMap QFNetworkService::serviceKeys(QFNetworkInterface& interface,
                                          const QFDynamicStore& store) {
    const QString name = interface.getInterfaceName();
    const QString serviceId = findServiceId(interface, store, true);
    const QString setup = QStringLiteral("Setup:/Network/Service/") + serviceId;
    const QString state = QStringLiteral("State:/Network/Service/") + serviceId;
    const QString userDefinedName = QStringLiteral("Tolvane Interface ") + name;

    QVariantMap keys;
    keys.insert(setup, QVariantMap{{QStringLiteral("UserDefinedName"), userDefinedName}});
    keys.insert(setup + QStringLiteral("/Interface"),
                QVariantMap{{QStringLiteral("DeviceName"), name},
                            {QStringLiteral("Hardware"), QStringLiteral("Ethernet")},
                            {QStringLiteral("Type"), QStringLiteral("Ethernet")},
                            {QStringLiteral("UserDefinedName"), userDefinedName}});

    // An invalid variant means "write no IPv4 keys". Mode 2 asks for DHCP and only has an effect
    // on layer 2; on layer 3 it leaves the value invalid. Mode 1 copies what the store currently
    // holds for the interface, so the addresses must be there before registration. Other modes
    // write nothing.
    QVariant ipv4;
    if (interface.ipv4Mode() == 2) {
        if (interface.osiLayer() == 2) {
            ipv4 = QVariantMap{{QStringLiteral("ConfigMethod"), QStringLiteral("DHCP")}};
        }
    } else if (interface.ipv4Mode() == 1) {
        ipv4 = store.value(QStringLiteral("State:/Network/Interface/%1/IPv4").arg(name));
    }
    // Same scheme as IPv4, except that mode 2 applies on either layer.
    QVariant ipv6;
    if (interface.ipv6Mode() == 2) {
        ipv6 = QVariantMap{{QStringLiteral("ConfigMethod"), QStringLiteral("Automatic")}};
    } else if (interface.ipv6Mode() == 1) {
        ipv6 = store.value(QStringLiteral("State:/Network/Interface/%1/IPv6").arg(name));
    }

    QVariantMap dns;
    if (!interface.dnsServers().isEmpty() || !interface.searchDomains().isEmpty()) {
        // A domain set earlier is kept; otherwise the first search domain is used, and failing
        // that a name made from the interface, such as "tolvane.utun10".
        QString domain = interface.domain();
        if (domain.isEmpty()) {
            domain = interface.searchDomains().isEmpty() ? QStringLiteral("tolvane.") + name
                                                         : interface.searchDomains().first();
        }
        // Written back, so a second registration finds this domain set and keeps it, even if the
        // search domains have changed since.
        interface.setDomain(domain);
        dns = QVariantMap{{QStringLiteral("ServerAddresses"), addressTexts(interface.dnsServers())},
                          {QStringLiteral("SearchDomains"), interface.searchDomains()},
                          {QStringLiteral("SupplementalMatchDomains"), interface.searchDomains()},
                          {QStringLiteral("DomainName"), domain}};
    }

    if (ipv4.isValid()) {
        keys.insert(setup + QStringLiteral("/IPv4"), ipv4);
        // The state copy needs the interface name to tie the addresses to a device; the setup copy
        // is stored without it.
        QVariantMap withName = ipv4.toMap();
        withName.insert(QStringLiteral("InterfaceName"), name);
        keys.insert(state + QStringLiteral("/IPv4"), withName);
    }
    if (ipv6.isValid()) {
        keys.insert(setup + QStringLiteral("/IPv6"), ipv6);
        QVariantMap withName = ipv6.toMap();
        withName.insert(QStringLiteral("InterfaceName"), name);
        keys.insert(state + QStringLiteral("/IPv6"), withName);
    }
    if (!dns.isEmpty()) {
        keys.insert(setup + QStringLiteral("/DNS"), dns);
        keys.insert(state + QStringLiteral("/DNS"), dns);
    }
    // WINS servers go under the setup prefix only; there is no matching state key here or in the
    // write order below.
    if (!interface.winsServers().isEmpty()) {
        keys.insert(
            setup + QStringLiteral("/SMB"),
            QVariantMap{{QStringLiteral("WINSAddresses"), addressTexts(interface.winsServers())}});
    }
    return keys;
}

void QFNetworkService::registerInterface(QFNetworkInterface& interface) {
    QFDynamicStore store(kSessionName);
    // Must come before the two prefixes are built: `serviceKeys` records the identifier that
    // `interface.serviceId()` returns there.
    const QVariantMap keys = serviceKeys(interface, store);
    const QString setup = QStringLiteral("Setup:/Network/Service/") + interface.serviceId();
    const QString state = QStringLiteral("State:/Network/Service/") + interface.serviceId();
    // Service first, so a watcher that sees any child key finds its service.
    const QStringList order{setup,
                            setup + QStringLiteral("/Interface"),
                            setup + QStringLiteral("/IPv4"),
                            setup + QStringLiteral("/IPv6"),
                            setup + QStringLiteral("/DNS"),
                            setup + QStringLiteral("/SMB"),
                            state + QStringLiteral("/IPv4"),
                            state + QStringLiteral("/IPv6"),
                            state + QStringLiteral("/DNS")};
    // The list fixes the order, and the map decides which keys exist. A key missing from the map
    // is skipped, not deleted, so a value from an earlier registration stays until
    // `removeInterface`. A key added to `serviceKeys` must be added to this list too, or it is
    // never written.
    for (const QString& key : order) {
        if (keys.contains(key)) {
            logFailure(store.setValue(key, keys.value(key)));
        }
    }
    // A scoped default route some systems add for a new service; its absence is the usual case.
    QFNetworkInterface::route({QStringLiteral("-n"), QStringLiteral("delete"),
                               QStringLiteral("0.0.0.0"), QStringLiteral("-netmask"),
                               QStringLiteral("0.0.0.0"), QStringLiteral("-ifscope"),
                               interface.getInterfaceName()});
    // Comes after the DNS keys are stored, so that answers cached under the earlier resolver
    // settings are dropped.
    QFNetworkInterface::flushDNS();
}

// Lists more than registration writes, such as "/Proxies" and "/Link", so keys that others added
// under the service go as well.
QStringList QFNetworkService::removedKeys(const QFNetworkInterface& interface,
                                          const QString& serviceId) {
    const QString setup = QStringLiteral("Setup:/Network/Service/") + serviceId;
    const QString state = QStringLiteral("State:/Network/Service/") + serviceId;
    QStringList keys{setup};
    for (const char* child : {"/IPv4", "/IPv6", "/Interface", "/Proxies", "/DNS", "/SMB"}) {
        keys.append(setup + QString::fromLatin1(child));
    }
    // Interface-level state is listed only while the status is Open. An attached interface keeps
    // its own, and a caller that wants it deleted must ask before changing the status.
    if (interface.getStatus() == QFNetworkInterface::Open) {
        const QString own =
            QStringLiteral("State:/Network/Interface/") + interface.getInterfaceName();
        keys << own + QStringLiteral("/IPv4") << own + QStringLiteral("/IPv6")
             << own + QStringLiteral("/Link");
    }
    for (const char* child : {"/IPv4", "/IPv6", "/Link", "/DNS"}) {
        keys.append(state + QString::fromLatin1(child));
    }
    return keys;
}

void QFNetworkService::removeInterface(QFNetworkInterface& interface) {
    QFDynamicStore store(kSessionName);
    // The PPP search is off: without a recorded identifier the default one is used, so the keys of
    // a PPP service that was never taken over are not deleted.
    const QString serviceId = findServiceId(interface, store, false);
    for (const QString& key : removedKeys(interface, serviceId)) {
        logFailure(store.removeValue(key));
    }
}
