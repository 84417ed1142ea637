/** @brief The host's routes the helper took away for a connection, kept to be put back as they
 *  were. */
#pragma once

#include "framework/core/QFError.h"

#include <QString>

class QFRoute;

/// A step of a connection's DNS setting may take away a route the helper did not make (a default
/// route that must not carry the connection's traffic). Such a route is first kept on record as
/// the kernel's own dump described it, turned into the request that adds it again with all it
/// had (table, protocol, metric, MTU and the other metrics, router preference, time left to
/// expire...), then deleted exactly. `putBack` adds it again when the connection's DNS goes; the
/// next start of a helper that died first does so for every owner. The record lives in the
/// helper's state folder, beside the change record, for the same reason: the routes outlive the
/// process, and a namespace or container may outlive a boot.
///
/// A route of an interface's scoped table is the helper's own (only the helper fills those
/// tables): it is deleted, not kept.
///
/// Thread contract: any thread; one process-wide lock orders each read-change-write of the file.
class QFSetAsideRoutes {
public:
    /// "set-aside-routes.plist" in the state folder of the paths table.
    static QString path();

    /// Takes `route` (as a look-up of the routing table found it: the first route of the kernel's
    /// order with its network, gateway, interface and scope) out of the table for `owner`. False
    /// when it is not there or could not be deleted; nothing stays on record then. An error when
    /// it could not be put on record: it stays in the table then.
    static QFResult<bool> setAside(const QFRoute& route, const QString& owner);
    /// Adds again, latest first, the routes set aside for `owner`, and forgets them. One already
    /// back (the network manager put it there) stays as it is. One whose link is gone, or whose
    /// link index now names another link, is forgotten unput: its link took it away. Failures
    /// are logged.
    static void putBack(const QString& owner);
    /// The same for every owner: at start-up, what a helper that died had set aside.
    static void putBackAll();
};
