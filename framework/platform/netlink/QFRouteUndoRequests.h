/** @brief The requests that undo another program's route changes, made from the kernel's own
 *  description of each change. */
#pragma once

#include "framework/core/QFError.h"

#include <QByteArray>
#include <QList>

#include <optional>

struct nlmsghdr;

/// A route another program removed comes back as the kernel described it in its notification,
/// with every attribute it had (table, type, protocol, scope, metric, MTU and the other metrics,
/// preferred source, next hops, router preference, time left to expire; QFLinkRoutingSnapshot
/// builds the request). A route it added is taken away by a request that names it just as
/// exactly, so a route of the same network that someone else made is never taken instead.
///
/// Thread contract: values and class operations; `perform` opens its own netlink socket, on the
/// caller's thread and in its network namespace.
class QFRouteUndoRequests {
public:
    /// The request that undoes the change an RTM_NEWROUTE or RTM_DELROUTE message tells of: it
    /// takes away a route that was added, and puts back one that was removed. None for a cached
    /// clone, or a message that cannot be read.
    static std::optional<QByteArray> undoOf(const nlmsghdr* change);
    /// True for a request that puts a route back, false for one that takes a route away.
    static bool putsBack(const QByteArray& request);
    /// Whether two requests of `undoOf` are about one route with the same attributes, whatever
    /// either undoes and however long an expiring route had left.
    static bool sameRoute(const QByteArray& one, const QByteArray& other);
    /// "route 10.60.0.0/16 table main dev eth0", for a log line.
    static QString describe(const QByteArray& request);

    /// Performs `requests`, given in the order of the changes they undo: first those that take
    /// routes away, newest first, then those that put routes back, oldest first, in rounds as
    /// long as a round puts back one more (a route through a gateway may have been removed before
    /// the gateway's own). A route already gone, or the very route already back, is undone.
    /// Returns the requests that could not be performed, each logged with the route it names.
    ///
    /// A route whose place another has taken since (someone replaced it: the same network,
    /// table and metric, another gateway or other attributes) is not put back: that route is
    /// someone's decision and stays. Such a request is logged with the route it names, is no
    /// failure (there is nothing left to retry), and is added to `keptOthers` when given.
    static QList<QByteArray> perform(const QList<QByteArray>& requests,
                                     QList<QByteArray>* keptOthers = nullptr);
};
