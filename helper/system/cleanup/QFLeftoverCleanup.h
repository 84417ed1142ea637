/** @brief The start-up clean-up of what an earlier helper run left behind. */
#pragma once

#include "framework/platform/process/QFProcessTable.h"

#include <QString>
#include <QStringList>
#include <QVariantMap>

#include <functional>
#include <memory>

class QFResolverBackend;

/// A helper that died (killed, crashed, the machine's power cut) leaves its work behind: OpenVPN
/// processes, marked fake-Ethernet pairs, set links to services that are gone, the key-store keys
/// of its services (with its place in the global service order and the resolver settings they
/// made), and routes through other interfaces. `cleanupAll` removes all of it, at every start,
/// before the command channel is served, and logs each thing it removed.
///
/// Thread contract: runs on the helper's main thread at start-up, before any request.
class QFLeftoverCleanup {
public:
    struct Options {
        /// The OpenVPN program whose processes are leftovers; empty: "tolvane_openvpn" in the
        /// signed helper-files folder of the paths table.
        QString openVPNProgram;
        /// The distribution's OpenVPN program, which the helper runs when the helper-files
        /// folder holds none; empty: none.
        QString distributionOpenVPNProgram = QStringLiteral("/usr/sbin/openvpn");
        /// The account that runs them.
        QString openVPNAccount = QStringLiteral("_tolvane");
        /// Reflects the key store into the host's resolver; none picks one for this host.
        std::shared_ptr<QFResolverBackend> resolver;
        /// Flushes the DNS cache; none uses QFHelperUtilities::flushDNS.
        std::function<void()> flushDNS;
    };

    QFLeftoverCleanup();
    explicit QFLeftoverCleanup(Options options);
    ~QFLeftoverCleanup();

    /// The clean-ups below, in this order.
    void cleanupAll();

    /// Kills (signal 9) every process that runs one of the OpenVPN programs under its account or
    /// in a connection folder, and removes the devices and folders they held (QFLeftoverOpenVPN).
    void cleanupOpenVPNProcesses();
    /// Destroys every fake-Ethernet pair whose "State:/Network/Interface/<name>/VPN" key says
    /// "Owner" = "Tolvane", and removes the key.
    void cleanupFethInterfaces();
    /// Unlinks, in every network set, the services that no longer exist.
    void cleanupVirtualEthernetInterfaces();
    /// Removes every key of the helper's own services, takes them out of the global service
    /// order, flushes the DNS cache when there were any, and puts the host's resolver back.
    void cleanupDNS();
    /// Whether `cleanupDNS` could not make the host's resolver follow the store (logged): the
    /// helper that starts keeps trying.
    bool resolverFailed() const { return m_resolverFailed; }
    /// Takes away the recorded routes that outlived the run that added them, and puts back the
    /// host's routes that run had set aside (QFSetAsideRoutes).
    void cleanupRoutes();
    /// Takes away the routing rules that the scoped routes of vanished interfaces left (the
    /// kernel removes an interface's routes with it, never its rules).
    void cleanupRouteRules();

    /// The processes of the host as records {"pid", "name", "userId", "userName",
    /// "executable"}, in pid order.
    static QVariantList getBSDProcessList();

private:
    Options m_options;
    bool m_resolverFailed = false;
};
