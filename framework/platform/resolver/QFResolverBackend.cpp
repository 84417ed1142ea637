/*
 * Turns the DNS entries of the key store into per-interface settings and hands them to whichever
 * resolver the host uses. `reflectStore` builds the links afresh from the store on each call,
 * works out which reverted interfaces really are free, and passes both lists to the backend.
 * `create` and `flushCaches` rest on the same check, `resolvedRuns`, made anew each time. No state
 * is kept here: what is set lives in the store.
 */
#include "framework/platform/resolver/QFResolverBackend.h"

#include "framework/core/QFFileDescriptor.h"
#include "framework/core/QFPaths.h"
#include "framework/platform/process/QFPlatform.h"
#include "framework/platform/resolver/QFResolvConfBackend.h"
#include "framework/platform/resolver/QFResolvedBackend.h"
#include "framework/platform/store/QFDynamicStore.h"

#include <QFile>
#include <QFileInfo>

#include <QVariantMap>
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <sys/socket.h>
#include <sys/un.h>

namespace {

QString serviceKey(const QString& domain, const QString& serviceId, const QString& entity) {
    return QStringLiteral("%1:/Network/Service/%2/%3").arg(domain, serviceId, entity);
}

// A null QVariant, as a missing key or dictionary entry gives, becomes an empty list, so callers
// need no check of their own. Items that are not strings, and empty strings, are dropped.
QStringList strings(const QVariant& value) {
    QStringList result;
    for (const QVariant& item : value.toList()) {
        if (item.typeId() == QMetaType::QString && !item.toString().isEmpty()) {
            result.append(item.toString());
        }
    }
    return result;
}

// The State entries come first, IPv4 before IPv6, and the Setup entry is only the fallback. A
// missing key passes through `toMap` as an empty map, so the result is then an empty name, which
// `linksFromStore` takes as a reason to skip the service.
QString interfaceOfService(const QFDynamicStore& store, const QString& serviceId) {
    for (const QString& entity : {QStringLiteral("IPv4"), QStringLiteral("IPv6")}) {
        const QString name = store.value(serviceKey(QStringLiteral("State"), serviceId, entity))
                                 .toMap()
                                 .value(QStringLiteral("InterfaceName"))
                                 .toString();
        if (!name.isEmpty()) {
            return name;
        }
    }
    return store.value(serviceKey(QStringLiteral("Setup"), serviceId, QStringLiteral("Interface")))
        .toMap()
        .value(QStringLiteral("DeviceName"))
        .toString();
}

} // namespace

QList<QFResolverLink> QFResolverBackend::linksFromStore(const QFDynamicStore& store) {
    QStringList services;
    for (const QString& key : store.keyList(QStringLiteral("State:/Network/Service/[^/]+/DNS"))) {
        // Split at '/', "State:/Network/Service/ABC/DNS" has the fields "State:", "Network",
        // "Service", "ABC" and "DNS"; field 3 is the service's id.
        services.append(key.section(QLatin1Char('/'), 3, 3));
    }
    QStringList ordered;
    const QVariant order = store.value(QStringLiteral("Setup:/Network/Global/IPv4"))
                               .toMap()
                               .value(QStringLiteral("ServiceOrder"));
    // Listed services come first, and those the list leaves out follow in key order. With DNS
    // entries for A, B and C and a list of C, X, A, the result is C, A, B: X has no entry and is
    // passed over.
    for (const QString& serviceId : strings(order)) {
        if (services.contains(serviceId) && !ordered.contains(serviceId)) {
            ordered.append(serviceId);
        }
    }
    for (const QString& serviceId : services) {
        if (!ordered.contains(serviceId)) {
            ordered.append(serviceId);
        }
    }

    QList<QFResolverLink> links;
    for (const QString& serviceId : ordered) {
        const QVariantMap dns =
            store.value(serviceKey(QStringLiteral("State"), serviceId, QStringLiteral("DNS")))
                .toMap();
        QFResolverLink link;
        link.interface = interfaceOfService(store, serviceId);
        if (link.interface.isEmpty()) {
            continue; // nothing on this host to attach the settings to
        }
        link.servers = strings(dns.value(QStringLiteral("ServerAddresses")));
        link.searchDomains = strings(dns.value(QStringLiteral("SearchDomains")));
        link.matchDomains = strings(dns.value(QStringLiteral("SupplementalMatchDomains")));
        // The DNS setup of a service is written only when it is to take every name.
        link.defaultRoute =
            store.value(serviceKey(QStringLiteral("Setup"), serviceId, QStringLiteral("DNS")))
                .isValid();
        links.append(link);
    }
    return links;
}

QFStatus QFResolverBackend::reflectStore(QFResolverBackend& backend, const QFDynamicStore& store,
                                         const QStringList& reverted) {
    const QList<QFResolverLink> links = linksFromStore(store);
    QStringList gone;
    // A reverted interface that a link still names must not be forgotten, or its current settings
    // would go too. With `reverted` holding eth0 and tun0 and a link for eth0, only tun0 is passed
    // on as gone.
    for (const QString& interface : reverted) {
        const bool stillSet = std::any_of(links.cbegin(), links.cend(), [&](const auto& link) {
            return link.interface == interface;
        });
        if (!stillSet) {
            gone.append(interface);
        }
    }
    return backend.reflect(links, gone);
}

QFResolverBackend::Probe QFResolverBackend::defaultProbe() {
    return {QFPaths::rooted(QStringLiteral("/run/systemd/resolve/io.systemd.Resolve")),
            QStringLiteral("/usr/bin/resolvectl")};
}

bool QFResolverBackend::resolvedRuns(const Probe& probe) {
    if (!QFileInfo(probe.resolvectlPath).isExecutable()) {
        return false;
    }
    // The socket file outlives a stopped systemd-resolved: only a listener there says it runs.
    // Never blocking: a full backlog (EAGAIN) is a listener too.
    const QFFileDescriptor socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const QByteArray path = QFile::encodeName(probe.resolvedSocket);
    // The path must be shorter than `sun_path`, so that the zeroed structure still ends it with a
    // NUL after the copy. An empty path would leave a leading NUL, which Linux reads as an
    // abstract socket name.
    if (!socket.isValid() || path.isEmpty() || size_t(path.size()) >= sizeof address.sun_path) {
        return false;
    }
    std::memcpy(address.sun_path, path.constData(), size_t(path.size()));
    return ::connect(socket.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) ==
               0 ||
           errno == EAGAIN;
}

std::unique_ptr<QFResolverBackend> QFResolverBackend::create(const Probe& probe) {
    if (resolvedRuns(probe)) {
        return std::make_unique<QFResolvedBackend>(probe.resolvectlPath);
    }
    return std::make_unique<QFResolvConfBackend>();
}

int QFResolverBackend::flushCaches(const Probe& probe) {
    if (!resolvedRuns(probe)) {
        return 0;
    }
    const QFResult<int> status =
        QFPlatform::runTask(probe.resolvectlPath, {QStringLiteral("flush-caches")});
    // A task that could not be run has no exit status, so -1 keeps it apart from the tool's own
    // result.
    return status.ok() ? status.value() : -1;
}
