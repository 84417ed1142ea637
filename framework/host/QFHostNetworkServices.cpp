/** @brief The host's own network services, read from its links into the network preferences. */
#include "framework/host/QFHostNetworkServices.h"

#include "framework/core/QFLog.h"
#include "framework/host/QFNetworkSets.h"
#include "framework/platform/netlink/QFLinkTable.h"
#include "framework/platform/store/QFNetworkPreferences.h"

#include <QUuid>
#include <QVariantMap>

namespace {

// Mirrors the host's Ethernet-like links into the network preferences, one service per link, keyed
// "Host." plus the link name. A pass fetches the links, settles the current set, then writes and
// links a service for each link that qualifies, collecting the identifiers as it goes. That list
// then decides which older "Host." services are removed. All changes go into the preferences
// object that the caller passes in, and the helpers read whole maps from it, alter the copies and
// store them back.
const QString kSubsystem = QStringLiteral("network-services");
const QString kPrefix = QStringLiteral("Host.");
const QString kServices = QStringLiteral("NetworkServices");
const QString kSets = QStringLiteral("Sets");
const QString kInactive = QStringLiteral("__INACTIVE__");

// Builds the entry from the link alone, so storing it replaces whatever the service held before.
QVariantMap serviceOf(const QFLinkRecord& link) {
    QVariantMap service{{QStringLiteral("UserDefinedName"), link.name},
                        {QStringLiteral("Interface"),
                         QVariantMap{{QStringLiteral("DeviceName"), link.name},
                                     {QStringLiteral("Hardware"), QStringLiteral("Ethernet")},
                                     {QStringLiteral("Type"), QStringLiteral("Ethernet")},
                                     {QStringLiteral("UserDefinedName"), link.name}}}};
    // The key is present only for a link that is down. Since the entry is built anew on each pass,
    // a link that comes up loses the mark without any code removing it.
    if (!link.up) {
        service.insert(kInactive, 1);
    }
    return service;
}

/// The current set's identifier; an "Automatic" set is made current when there is none.
QString currentSet(QFNetworkPreferences& preferences) {
    QString setId = preferences.currentSet();
    QVariantMap sets = preferences.value(kSets).toMap();
    // An identifier that names no stored set counts as no current set, so callers can rely on the
    // returned one having an entry.
    if (!setId.isEmpty() && sets.contains(setId)) {
        return setId;
    }
    setId = QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper();
    sets.insert(setId, QVariantMap{{QStringLiteral("UserDefinedName"), QStringLiteral("Automatic")},
                                   {QStringLiteral("Network"), QVariantMap()}});
    // The set is stored before "CurrentSet" points to it, and the sets already there are kept.
    preferences.setValue(kSets, sets);
    preferences.setValue(QStringLiteral("CurrentSet"), QStringLiteral("/Sets/") + setId);
    return setId;
}

/// Links `serviceId` into the set: its "Network" → "Service" key and a place in "ServiceOrder".
void linkIntoSet(QFNetworkPreferences& preferences, const QString& setId,
                 const QString& serviceId) {
    // Each nested map is a copy, so a change has to be written back level by level, from the
    // innermost map out to "Sets".
    QVariantMap sets = preferences.value(kSets).toMap();
    QVariantMap set = sets.value(setId).toMap();
    QVariantMap network = set.value(QStringLiteral("Network")).toMap();
    QVariantMap linked = network.value(QStringLiteral("Service")).toMap();
    QVariantMap global = network.value(QStringLiteral("Global")).toMap();
    QVariantMap ipv4 = global.value(QStringLiteral("IPv4")).toMap();
    QStringList order = ipv4.value(QStringLiteral("ServiceOrder")).toStringList();
    // Both places must hold the service. One that is linked but absent from the order still gets
    // appended, and one already in the order keeps its position.
    if (linked.contains(serviceId) && order.contains(serviceId)) {
        return;
    }
    linked.insert(serviceId, QVariantMap{{QStringLiteral("__LINK__"),
                                          QStringLiteral("/NetworkServices/") + serviceId}});
    if (!order.contains(serviceId)) {
        order.append(serviceId);
    }
    ipv4.insert(QStringLiteral("ServiceOrder"), order);
    global.insert(QStringLiteral("IPv4"), ipv4);
    network.insert(QStringLiteral("Global"), global);
    network.insert(QStringLiteral("Service"), linked);
    set.insert(QStringLiteral("Network"), network);
    sets.insert(setId, set);
    preferences.setValue(kSets, sets);
}

} // namespace

bool QFHostNetworkServices::isNetworkService(const QFLinkRecord& link) {
    // The size test drops links without a six-byte address; the zero test drops loopback, which
    // reports six zero bytes.
    const bool ethernetLike =
        link.hardwareAddress.size() == 6 && link.hardwareAddress != QByteArray(6, '\0');
    // TUN and TAP devices are tunnels', the fake-Ethernet pairs the helper's own.
    return ethernetLike && link.kind != QStringLiteral("tun") &&
           !link.name.startsWith(QStringLiteral("feth"));
}

QStringList QFHostNetworkServices::readHostLinks(QFNetworkPreferences& preferences) {
    const QFResult<QList<QFLinkRecord>> links = QFLinkTable::links();
    // A failed read returns before anything is changed. Going on with an empty list would make the
    // last loop remove every "Host." service.
    if (!links) {
        QFLog::warning(kSubsystem, links.error().message);
        return {};
    }
    QStringList hostServices;
    const QString setId = currentSet(preferences);
    for (const QFLinkRecord& link : links.value()) {
        const QString serviceId = kPrefix + link.name;
        // For eth0, an empty name or "Host.eth0" lets the pass continue. Any other name skips the
        // link, and a "Host.eth0" left from earlier is then removed below, as it is not in
        // hostServices.
        const QString named = preferences.serviceForInterface(link.name);
        if (!isNetworkService(link) || (!named.isEmpty() && named != serviceId)) {
            continue; // another service governs the link
        }
        QVariantMap services = preferences.value(kServices).toMap();
        services.insert(serviceId, serviceOf(link));
        preferences.setValue(kServices, services);
        linkIntoSet(preferences, setId, serviceId);
        hostServices.append(serviceId);
    }
    // Services of links that are gone (or no longer the host's own) go with them.
    const QVariantMap services = preferences.value(kServices).toMap();
    // Iterates over a copy taken before the loop, so removing services from the preferences does
    // not disturb the iterator.
    for (auto it = services.cbegin(); it != services.cend(); ++it) {
        if (it.key().startsWith(kPrefix) && !hostServices.contains(it.key())) {
            // The sets let go of the service first, so no set is left linking to a removed one.
            QFNetworkSets::removeServiceFromSets(it.key(), preferences);
            preferences.removeService(it.key());
        }
    }
    return hostServices;
}
