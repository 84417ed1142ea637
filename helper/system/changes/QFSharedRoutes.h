/** @brief Routes outside a tunnel that several connections may need at once, kept until the last
 *  of them lets go. */
#pragma once

#include <QStringList>

/// Two tunnels to one server both need its host route through the host's gateway, and two
/// OpenVPN programs may ask for the same route outside their devices: the kernel holds such a
/// route once, so the first connection to end would take it from the other (whose own packets to
/// its server would then be routed into its tunnel). Each connection therefore claims the route
/// here, and it is deleted when the last claim is released. The route is on the change record
/// (QFHelperChangeRecord) from before it exists until it is deleted, so a helper that dies leaves
/// it to the next start's clean-up, which the claims of a dead run do not outlive.
///
/// Claims are matched by the route they name, however the argument lists spell it (the same
/// network, kind, gateway, interface and metric).
///
/// Thread contract: any thread; one process-wide lock orders the claims.
class QFSharedRoutes {
public:
    /// Claims the route `addArguments` add, whose deletion `undoArguments` ask for: adds it when
    /// no claim holds it, or when it has gone from the table meanwhile. True when it is in place
    /// for the caller, who then releases it once; false (nothing claimed) when it could not be
    /// added, as when the host had such a route of its own.
    static bool claim(const QStringList& addArguments, const QStringList& undoArguments);
    /// Releases one claim of the route `undoArguments` delete; the last deletes it. True when the
    /// caller is done with it: deleted (or gone already), or still claimed by another. False when
    /// the last claim could not delete it: it stays on the change record for the next start.
    static bool release(const QStringList& undoArguments);
    /// Whether a claim holds the route `undoArguments` delete.
    static bool isClaimed(const QStringList& undoArguments);
};
