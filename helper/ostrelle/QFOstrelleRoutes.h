/** @brief The routes a vendor SSL VPN tunnel adds, their record, and suspend and resume. */
#pragma once

#include "framework/core/addresses/QFIPAddress.h"
#include "framework/core/addresses/QFIPNetwork.h"
#include "framework/host/QFRoutingTable.h"

#include <QList>
#include <QString>
#include <QStringList>

#include <mutex>
#include <optional>

/// Adds routes through the route tool's argument lists and records each one, with whether its
/// addition succeeded: only routes that are in the table are ever deleted. The record is kept
/// after a removal so that resume can put the same routes back.
///
/// Thread contract: every operation may be called from any thread; one lock guards the record
/// and the suspended flag. Suspend and resume act only while the tunnel's routes are up
/// (between `markUp` and `takeDown`), so routes added after a suspend cannot be left behind.
class QFOstrelleRoutes {
public:
    struct Entry {
        QFIPNetwork network;
        QFIPAddress gateway;
        QString interfaceName; ///< empty: not bound to an interface
        bool installed = false;
    };

    /// What a route look-up for a destination gave.
    struct LookUp {
        std::optional<QFIPAddress> gateway;
        QString interfaceName;
    };

    /// Runs the look-up ("-n get <destination>") and reads its output.
    static LookUp lookUp(const QString& destination);
    /// Reads the look-up's output (QFRoutingTable::parseRouteLookUp); a gateway that is no
    /// address counts as none.
    static LookUp parseLookUp(const QStringList& lines);
    /// The argument list of adding or deleting a route.
    static QStringList routeArguments(bool add, const QFIPNetwork& network,
                                      const QFIPAddress& gateway, const QString& interfaceName);

    /// Adds a route and records it (also when the addition failed). True when it was added.
    bool addIPv4Route(const QFIPNetwork& network, const QFIPAddress& gateway,
                      const QString& interfaceName = {});
    /// Adds the routes that keep `server` reachable outside the tunnel: a host route through the
    /// gateway the look-up gives for that very address, none when it is directly reachable or
    /// has no route at all. False when it is neither and no route was added.
    bool addServerHostRoute(const QFIPAddress& server);

    /// The tunnel's routes are in place; suspend and resume may act from now on.
    void markUp();
    /// Ends the up period and deletes every installed route unless the connection is suspended
    /// (suspend already deleted them).
    void takeDown();

    /// Deletes the installed routes and marks the connection suspended; false (nothing done)
    /// when already suspended or the routes are not up.
    bool suspend();
    /// Adds every recorded route again, in recorded order, and clears the suspended flag; false
    /// when not suspended.
    bool resume();

    bool isSuspended() const;
    QList<Entry> entries() const;

private:
    static LookUp fromRouteLookUp(const QFRoutingTable::RouteLookUp& found);
    static bool runRoute(bool add, const Entry& entry);
    void removeInstalledLocked();

    mutable std::mutex m_lock; ///< guards m_entries, m_suspended, m_up
    QList<Entry> m_entries;
    bool m_suspended = false;
    bool m_up = false;
};
