/** @brief Reflects the key store's DNS state into the host's real resolver. */
#pragma once

#include "framework/core/QFError.h"

#include <QList>
#include <QString>
#include <QStringList>

#include <functional>
#include <memory>
#include <optional>

class QFDynamicStore;

/// The DNS settings of one network service, as the host's resolver should see them.
struct QFResolverLink {
    QString interface;         ///< the kernel's interface name
    QStringList servers;       ///< address texts, in order
    QStringList searchDomains; ///< appended to short names
    QStringList matchDomains;  ///< names below these go to `servers`
    bool defaultRoute = false; ///< every name goes to `servers` (full DNS)

    bool operator==(const QFResolverLink& other) const = default;
};

/// One backend per host, chosen at start-up: systemd-resolved's per-link settings when that
/// service runs, else a managed resolv.conf. The store stays the record of what is set; a backend
/// only mirrors it, so `reflect` is always given the whole current state.
///
/// Thread contract: `reflect` may be called from any thread; implementations serialise it.
class QFResolverBackend {
public:
    virtual ~QFResolverBackend() = default;

    /// A short name for the log ("systemd-resolved", "resolv.conf").
    virtual QString name() const = 0;
    /// Makes the resolver match `links` (every service that has DNS settings, in service order)
    /// and forgets what it held for the interfaces in `reverted`. Idempotent.
    [[nodiscard]] virtual QFStatus reflect(const QList<QFResolverLink>& links,
                                           const QStringList& reverted) = 0;

    /// The links the store describes: every "State:/Network/Service/<id>/DNS" whose service names
    /// its interface (in its State IPv4 or IPv6 "InterfaceName", else its Setup Interface
    /// "DeviceName"). A service with a Setup DNS key as well takes all names (full DNS). Services
    /// listed in the "ServiceOrder" of "Setup:/Network/Global/IPv4" come first, in that order.
    static QList<QFResolverLink> linksFromStore(const QFDynamicStore& store);
    /// Reflects the store's current state through `backend`.
    static QFStatus reflectStore(QFResolverBackend& backend, const QFDynamicStore& store,
                                 const QStringList& reverted = {});

    /// Where `create` looks: systemd-resolved's control socket and its command-line tool.
    struct Probe {
        QString resolvedSocket; ///< default: /run/systemd/resolve/io.systemd.Resolve, rooted
        QString resolvectlPath; ///< default: /usr/bin/resolvectl
    };
    static Probe defaultProbe();
    /// Whether systemd-resolved runs (something listens on its socket; a stopped one leaves the
    /// file) and resolvectl can tell it anything.
    static bool resolvedRuns(const Probe& probe = defaultProbe());
    /// systemd-resolved when it runs; else resolv.conf.
    static std::unique_ptr<QFResolverBackend> create(const Probe& probe = defaultProbe());
    /// Empties systemd-resolved's cache, the host's only DNS cache, when it runs. Where it is
    /// installed but stopped, resolvectl would wait on the bus to start it, so nothing runs then.
    /// Its exit status; 0 when nothing ran, -1 when it could not run.
    static int flushCaches(const Probe& probe = defaultProbe());
};
