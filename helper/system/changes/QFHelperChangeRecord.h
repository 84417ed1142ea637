/** @brief The on-disk record of host changes that would outlive a helper that dies. */
#pragma once

#include "framework/core/QFError.h"

#include <QByteArray>
#include <QList>
#include <QStringList>

#include <optional>

/// Routes through other interfaces (the VPN server's host route, the tunnel address's local
/// route) and routes bound to no device (a tunnel route's blackhole twin, the IPv6 block routes)
/// stay in the kernel when the helper dies, unlike a tunnel's own routes, which go with its device.
/// Each such change is recorded here before it is made, as the route tool's argument list that
/// undoes it, and forgotten once undone; the next helper start undoes what is left. The record
/// lives in the helper's state folder, not its runtime folder: a boot empties /run, but a container
/// or a network namespace that outlives the boot keeps the routes, and the boot's clean-up must
/// still find them. (A host that really rebooted has none of them left, and their deletes find
/// nothing.) Beside them it keeps the netlink requests that undo what an OpenVPN program changed
/// in the host's routes (QFOpenVPNRouteGuard).
///
/// Thread contract: every operation may be called from any thread; one process-wide lock orders
/// each read-change-write of the file.
class QFHelperChangeRecord {
public:
    /// "changes.plist" in the state folder of the paths table.
    static QString path();

    /// Records `undoArguments` once, before the change they undo is made: true when they were
    /// not on record yet, so that the caller, should its change fail, forgets only a record of
    /// its own (another may hold the same route). An error when the record could not be written:
    /// the change must not be made then, since nothing would undo it after a crash.
    static QFResult<bool> recordRoute(const QStringList& undoArguments);
    /// Forgets the record of `undoArguments`; nothing when there is none. Failures are logged.
    static void forgetRoute(const QStringList& undoArguments);
    /// Whether two route tool argument lists name the same route, however either was written
    /// (the same network, kind, gateway, interface and metric).
    static bool deleteSameRoute(const QStringList& one, const QStringList& other);

    /// Adds a route with the route tool's `addArguments`, on record as `undoArguments` before it
    /// exists and off it again when the addition failed: true when the route was added. A route
    /// whose record cannot be written is not added (logged; `addRouteIfRecorded` says why).
    static bool addRoute(const QStringList& addArguments, const QStringList& undoArguments);
    /// The same, for callers that must tell a record that could not be written (an error, and no
    /// route added) from a route the kernel refused (false).
    static QFResult<bool> addRouteIfRecorded(const QStringList& addArguments,
                                             const QStringList& undoArguments);
    /// Whether the record can take a change now: it is written again as it stands (a record
    /// that holds nothing is written and removed again). For a caller about to make several
    /// changes, so that a state folder that is full or read-only refuses all of them, with its
    /// reason, before the first is made.
    [[nodiscard]] static QFStatus checkWritable();
    /// Deletes a route with the route tool's `undoArguments` and forgets its record. True when it
    /// is no longer in the table, also when the kernel had dropped it already (with its link);
    /// otherwise it stays on record for the next start.
    static bool deleteRoute(const QStringList& undoArguments);
    /// The recorded undo argument lists, oldest first; none when the record is unreadable.
    static QList<QStringList> routes();

    /// Records the netlink request that undoes a route change another program made on the
    /// helper's watch (QFRouteUndoRequests), or forgets it once undone or no longer to undo.
    /// Failures are logged.
    static void recordRequest(const QByteArray& undoRequest);
    static void forgetRequest(const QByteArray& undoRequest);
    /// The recorded undo requests, in the order of the changes; none when unreadable.
    static QList<QByteArray> requests();
    /// Whether the recorded requests were made since the kernel last booted. Routes do not
    /// outlive the kernel: a route to put back from before a reboot (a power cut during a
    /// connection) is not the host's any more, and one to take away is gone.
    static bool requestsFromThisBoot();
    /// Empties the record.
    [[nodiscard]] static QFStatus clear();
};
