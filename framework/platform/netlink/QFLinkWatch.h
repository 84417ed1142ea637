/** @brief Watches one network interface for being taken down, renamed or removed, and for
 *  losing its addresses or the routes into it. */
#pragma once

#include "framework/core/QFError.h"

#include <QByteArray>
#include <QList>
#include <QString>

#include <functional>
#include <memory>

class QFNetlinkEvents;
struct nlmsghdr;

/// A tunnel's interface belongs to its connection: when someone else takes it down, renames it
/// or removes it, takes an address from it or deletes the routes that lead into it, the traffic
/// those routes carried leaves by the host's other routes while the connection still calls itself
/// up. The watch tells its owner at once, from the kernel's link, address and route notifications.
///
/// Its descriptor (non-blocking, close-on-exec) belongs in the owner's poll set: it becomes
/// readable with every such notification of the namespace, most of them about other links, and
/// `readChanges` sorts them out. Nothing here costs the owner anything while nothing changes.
///
/// Which routes are the owner's the watch does not know: after a route of the namespace was
/// deleted, or added or replaced (a replaced route can lead elsewhere), it asks the owner's check
/// (`setRoutesCheck`), which looks at the table.
///
/// Thread contract: one thread at a time (the owner's loop); the watch holds no other state. The
/// check runs on that thread.
class QFLinkWatch {
public:
    /// In the order of how far the link is gone; a watch reports the furthest it has seen.
    enum class Change { None, RouteRemoved, AddressRemoved, Down, Renamed, Removed };

    /// Subscribes to link, address and route notifications, then reads the interface's state
    /// once, so a change made before the subscription is not missed: `readChanges` reports it
    /// first. Fails when the interface does not exist or no netlink socket can be had.
    static QFResult<std::unique_ptr<QFLinkWatch>> watch(const QString& name);

    /// True while the owner's routes are all in place; consulted after a route changed (and after
    /// lost notifications). Without one, route changes are not looked at.
    void setRoutesCheck(std::function<bool()> routesInPlace);

    int fileDescriptor() const;
    /// Reads every notification waiting and answers the furthest change of the watched
    /// interface so far (the one found at start included), or None. A change is never undone:
    /// a link brought up again has still been taken from its owner meanwhile.
    Change readChanges();

    /// The interface's name when the watch began, and the name it was given by a rename.
    QString name() const { return m_name; }
    QString newName() const { return m_newName; }
    /// The log line for a change: what happened to which interface.
    QString describe(Change change) const;

    /// What one kernel message means for the interface with `index`, known as `name`; the new
    /// name of a rename in `newName`. A route's change is None here: only the owner knows its
    /// routes. Validates the message; exposed for the fuzz target.
    static Change changeOf(const nlmsghdr* message, int index, const QString& name,
                           QString* newName);
    /// True for a valid notice of an IPv4 or IPv6 route added, replaced or deleted.
    static bool isRouteChange(const nlmsghdr* message);

    /// Only `watch` can make the key, so watches are only made there.
    class Key {
        friend class QFLinkWatch;
        Key() = default;
    };
    QFLinkWatch(Key, std::unique_ptr<QFNetlinkEvents> events, int index, QString name);
    ~QFLinkWatch();
    QFLinkWatch(const QFLinkWatch&) = delete;
    QFLinkWatch& operator=(const QFLinkWatch&) = delete;

private:
    /// After lost notifications: the change the interface's present state shows, or None.
    Change changeFromCurrentState();
    /// RouteRemoved when the owner's check finds a route missing, else None.
    Change changeOfRoutes() const;

    std::unique_ptr<QFNetlinkEvents> m_events;
    const int m_index;
    const QString m_name;
    QString m_newName;
    /// The interface's addresses (local, 4 or 16 bytes) when the watch began.
    QList<QByteArray> m_addresses;
    std::function<bool()> m_routesInPlace;
    Change m_change = Change::None;
};
