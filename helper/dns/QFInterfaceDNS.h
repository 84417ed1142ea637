/** @brief The "setInterfaceDNS" and "removeInterfaceDNS" commands: a tunnel's DNS and proxies. */
#pragma once

#include "framework/core/QFError.h"

#include <QMap>
#include <QString>
#include <QStringList>
#include <QVariant>
#include <QVariantMap>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

class QFDynamicStore;
class QFIPAddress;
class QFResolverBackend;

/// Writes a connection's DNS servers, domains, proxies and (in full-DNS mode) the global service
/// order into the key store under the service of its tunnel interface, takes a default route
/// the tunnel must not carry off it after the primary service changes, mirrors the store's DNS
/// state into the host's resolver and flushes the DNS cache; removal undoes it, putting back
/// exactly the routes it took away.
///
/// A setting that could not be carried out (a store key or the host's resolver that could not be
/// written, a route change that could not be put on the helper's change record) is undone and
/// answered {"status": "ERROR", "output": why}: the client's connection stays up without the
/// tunnel's DNS, and says so. A removal whose resolver could not be put back is answered the same
/// way, and the helper tries again: at every later change of the resolver, on its own after a
/// growing pause (`Options`), and at its next start.
///
/// One instance per helper process (its locks guard the store's shared keys for every request).
/// Thread contract: requests may arrive on any number of channel threads at once.
class QFInterfaceDNS {
public:
    struct Options {
        /// Mirrors the store into the host's resolver; none picks one for this host.
        std::shared_ptr<QFResolverBackend> resolver;
        /// Flushes the DNS cache; none uses QFHelperUtilities::flushDNS.
        std::function<void()> flushDNS;
        /// How long a full-DNS request waits for its interface to become the primary one.
        int primaryWaitRounds = 50;
        std::chrono::milliseconds primaryWaitInterval{100};
        /// After a failed reflection the resolver is tried again after this pause, and after
        /// twice the last pause each time it fails again, up to `resolverRetryLongest`; a
        /// request whose reflection fails starts the pauses afresh.
        std::chrono::milliseconds resolverRetryFirst{2'000};
        std::chrono::milliseconds resolverRetryLongest{300'000};
    };

    /// The content of a "setInterfaceDNS" request.
    struct Request {
        QVariantList dnsServers;
        QVariantList winsServers;
        QString domain;
        QVariantList searchDomains;
        QString ipv4Gateway;
        QString ipv6Gateway;
        bool fullDNS = false;
        QString vpnServer;
        QVariantMap proxies;
        QString allTraffic;
        QString interface;

        static Request fromContent(const QVariantMap& content);
    };

    /// What a request writes into the store for one interface, before any route or order change.
    struct ServiceWrites {
        QString serviceId;
        QList<std::pair<QString, QVariant>> writes; ///< key and value, in writing order
        QVariantMap dns;
        bool hasIPv4 = false;
        bool hasIPv6 = false;
        bool routerReady = false; ///< the service can become primary, so waiting for it pays
    };
    using KeyReader = std::function<QVariant(const QString& key)>;
    using RouterLookup = std::function<std::optional<QFIPAddress>(const QString& interface)>;
    /// Pure: the writes for `request` on service `serviceId`, reading the store through `read`
    /// and a tap interface's router through `router`; none when the interface has neither IPv4
    /// nor IPv6 addresses (or a name that fails the check).
    static std::optional<ServiceWrites> planSet(const Request& request, const QString& serviceId,
                                                const KeyReader& read, const RouterLookup& router);
    /// The service keys that removal deletes, in order.
    static QStringList removedKeys(const QString& serviceId);

    QFInterfaceDNS();
    explicit QFInterfaceDNS(Options options);
    ~QFInterfaceDNS();
    QFInterfaceDNS(const QFInterfaceDNS&) = delete;
    QFInterfaceDNS& operator=(const QFInterfaceDNS&) = delete;

    /// An error when the settings were not set (and whatever was written for them is gone again);
    /// success also when nothing was to be done (a bad name, an interface without addresses, a
    /// tunnel that is ending).
    QFStatus setInterfaceDNS(const Request& request);
    /// An error when the host's resolver, or a store key, could not be put back; the resolver is
    /// tried again later.
    QFStatus removeInterfaceDNS(const QString& interface);

    /// For a tunnel whose routes are about to go: removes the DNS set for `interface` (when any was
    /// set) and refuses to set it again for as long as this interface exists, so that a request
    /// that crosses the teardown cannot point the host back at servers it can no longer reach
    /// through the tunnel. A later interface of the same name is a new one.
    void withdrawInterfaceDNS(const QString& interface);

    /// For a helper that stops: a full-DNS request waiting for its interface to become the
    /// primary one stops waiting and skips its route steps, now and from now on, so that it is
    /// answered before the helper ends; the resolver is no longer tried again on its own (the
    /// stop's clean-up tries it once more).
    void stopWaiting();

    /// For a start whose clean-up could not make the host's resolver follow the store: the
    /// resolver is tried again on its own, as after a failed removal.
    void retryResolverLater();

    /// Removes the DNS set for interfaces that no longer exist, as `removeInterfaceDNS` would: a
    /// connection whose client died before it could send that command must not leave the host
    /// resolving through a dead tunnel. The interfaces whose DNS was removed.
    QStringList removeDNSOfVanishedInterfaces();

    /// Removes the DNS set for `interface`, as `removeInterfaceDNS` would, when some is set and
    /// not yet removed: a tunnel taken from its connection must not keep the host resolving
    /// through it until the connection has ended. True when it removed some.
    bool removeDNSOfLostInterface(const QString& interface);

    /// Makes the host's resolver match the store again, forgetting `reverted` interfaces: for
    /// code that removes service keys itself (the start-up clean-up of an earlier run's keys).
    void reflectResolver(const QStringList& reverted);

    /// Command handlers for the helper's table: the content has passed the table's key checks.
    /// They answer nothing, that is {"status": "OK"}, or {"status": "ERROR", "output": why}.
    std::optional<QVariantMap> handleSetInterfaceDNS(const QVariantMap& content);
    std::optional<QVariantMap> handleRemoveInterfaceDNS(const QVariantMap& content);

private:
    /// How a reflection asked for by a request went.
    struct Reflection {
        bool withdrawn = false; ///< the interface named to `reflect` was withdrawn meanwhile
        QFStatus status;        ///< of the reflection that served the request
    };

    /// Moves the service to the head of the global order.
    QFStatus putServiceFirst(QFDynamicStore& store, const QString& serviceId);
    /// Takes the service out of the global order.
    QFStatus takeServiceOut(QFDynamicStore& store, const QString& serviceId);
    /// Waits (bounded) until `interface` is the primary one. False when the wait ended because
    /// the helper stops or the interface's DNS was withdrawn: its route steps must not run.
    bool waitForPrimary(const QFDynamicStore& store, const QString& interface, bool hasIPv4);
    /// Sleeps one round of the wait; false when the helper stops or the DNS of `interface` was
    /// withdrawn meanwhile.
    bool pauseUnlessEnding(const QString& interface);
    /// Hands the store's DNS state to the resolver, forgetting `reverted` interfaces, and returns
    /// once a reflection that started after this call has ended, with its status; not when
    /// `unlessWithdrawn` names a withdrawn interface, before or by then.
    Reflection reflect(const QFDynamicStore& store, const QStringList& reverted,
                       const QString& unlessWithdrawn = {});
    /// Notes how the last reflection went: a failed one is tried again after a pause.
    void noteResolverOutcome(bool failed);
    /// The body of the thread that tries the resolver again.
    void retryResolver();
    /// True while `interface` is the one whose DNS was withdrawn.
    bool isWithdrawn(const QString& interface);
    void flush();

    Options m_options;
    std::mutex
        m_serviceOrderLock; ///< "ServiceOrder" of "Setup:/Network/Global/IPv4": read, change, write
    /// Guards m_reflecting, m_reflectionsAsked, m_reflectionsDone, m_revertsAsked; never held
    /// while the resolver runs.
    std::mutex m_reflectLock;
    std::condition_variable m_reflectionEnded;
    bool m_reflecting = false;           ///< a reflection runs: one at a time, in request order
    quint64 m_reflectionsAsked = 0;      ///< requests so far
    quint64 m_reflectionsDone = 0;       ///< requests served by the reflections that ended
    QStringList m_revertsAsked;          ///< interfaces to forget in the next reflection
    std::mutex m_registeredLock;         ///< guards m_registered, m_withdrawn
    std::mutex m_waitLock;               ///< guards m_stopping, m_withdrawals
    std::condition_variable m_waitEnded; ///< the helper stops, or a tunnel's DNS was withdrawn
    bool m_stopping = false;
    quint64 m_withdrawals = 0; ///< how many withdrawals so far: a waiter notices a new one
    QStringList m_registered;  ///< interfaces whose DNS is set and not yet removed
    /// Interfaces whose DNS was withdrawn, with their index at the time.
    QMap<QString, int> m_withdrawn;
    QFStatus m_lastReflection; ///< of the reflection that ended last; guarded by m_reflectLock

    /// Guards m_resolverBehind, m_failedRequests, m_retryStopping, m_retryThread.
    std::mutex m_retryLock;
    std::condition_variable m_retryChanged;
    bool m_resolverBehind = false; ///< the last reflection failed: the resolver does not follow
    quint64 m_failedRequests = 0;  ///< failed reflections not made by the retrying thread
    bool m_retryStopping = false;
    std::thread m_retryThread; ///< started at the first failure; joined by the destructor
};
