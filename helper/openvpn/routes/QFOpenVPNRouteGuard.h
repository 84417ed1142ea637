/** @brief Undoes what an OpenVPN program changed in the host's routes, however it ended. */
#pragma once

#include "framework/core/QFFileDescriptor.h"
#include "framework/platform/netlink/QFKernelRoutes.h"

#include <QByteArray>
#include <QList>
#include <QSet>

#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include <sys/types.h>

class QFNetlinkEvents;
struct nlmsghdr;

/// The OpenVPN program holds CAP_NET_ADMIN and writes its routes over netlink itself: a server's
/// redirect-gateway has it delete the host's default route and add its own, a route to its
/// server and the networks it excludes through the host's gateway. A program that is killed
/// undoes none of it, and one that ends well puts the default back as a poorer copy (without its
/// protocol, metric or MTU). So the guard follows the kernel's notifications, subscribed before
/// the program starts: each change whose sender is the program's netlink port (the kernel gives
/// an automatically bound socket its process id) and that is not of a route through the program's
/// own tunnel device (which goes with the device) is kept as the request that undoes it, made
/// from the kernel's own description (QFRouteUndoRequests), and put on the change record before
/// the next change is read, so that the next start undoes it should the helper die. A change the
/// program undoes itself, exactly, drops out. Changes by anyone else (a network manager renewing
/// its lease, another connection) are not the program's, and stay.
///
/// Another connection to the same server shares its routes' networks and gateway. The program
/// takes such a route it found in place for its own (QFOpenVPNStandInRoutes) and deletes it when
/// it ends or restarts: such a route, or one the helper takes away at another task's end (on the
/// change record), is put back at once, as the other connection still needs it. And a route the
/// program adds through a gateway on its own device may be bound by the kernel to another tunnel's
/// device that reaches the same gateway: it is moved to the program's device
/// (QFOpenVPNDeviceRoutes::moveTo).
///
/// While the program runs it may change what its profile and server ask for: full tunnel, routes
/// around it through the host's gateway or another link, even through another tunnel when tunnels
/// are stacked; all of it goes when the task ends.
///
/// Thread contract: `start`, `undo` and the destructor on any thread but the guard's own, one at
/// a time.
class QFOpenVPNRouteGuard {
public:
    struct Callbacks {
        /// The program's process id; 0 before it started.
        std::function<pid_t()> program;
        /// Whether a route the program deleted is one the helper holds for the task, which the
        /// program may end as its own (QFOpenVPNStandInRoutes); it is forgotten then.
        std::function<bool(const QFKernelRoute& deleted)> helpersOwn;
        /// Whether a route the program deleted is one it found in place, another connection's
        /// that it took for its own (QFOpenVPNStandInRoutes).
        std::function<bool(const QFKernelRoute& deleted)> anothersTaken;
        /// The program's tunnel device; empty while it has none.
        std::function<QString()> device;
    };

    /// Subscribes to the route notifications before returning and starts the guard's thread.
    /// Null when no subscription could be had (logged).
    static std::unique_ptr<QFOpenVPNRouteGuard> start(Callbacks callbacks);
    /// Ends the watch; what was not undone stays on the change record.
    ~QFOpenVPNRouteGuard();
    QFOpenVPNRouteGuard(const QFOpenVPNRouteGuard&) = delete;
    QFOpenVPNRouteGuard& operator=(const QFOpenVPNRouteGuard&) = delete;

    /// Once the program has ended: reads the notifications still waiting, ends the watch, and
    /// undoes the program's changes (routes it added taken away, those it removed put back). What
    /// cannot be undone is logged and stays on the change record for the next start.
    void undo();

    /// Only `start` can make the key.
    class Key {
        friend class QFOpenVPNRouteGuard;
        Key() = default;
    };
    QFOpenVPNRouteGuard(Key, Callbacks callbacks, std::unique_ptr<QFNetlinkEvents> events,
                        QFFileDescriptor wake);

private:
    void run();
    void stop();
    /// One notification, on the guard's thread.
    void notice(const nlmsghdr* message);
    /// Whether the route of `message` goes through a tunnel device of `program`.
    bool throughOwnDevice(const nlmsghdr* message, pid_t program);
    /// Whether `route`, which the program deleted and `putBack` would put back, is another
    /// connection's: one the program found in place, or one to be taken away at a task's end.
    bool anotherConnectionsRoute(const QFKernelRoute& route, const QByteArray& putBack) const;

    const Callbacks m_callbacks;
    std::unique_ptr<QFNetlinkEvents> m_events;
    QFFileDescriptor m_wake; ///< eventfd: written by `stop`
    std::thread m_thread;

    /// Guard thread only (and `undo` after it ended): the program's tunnel devices seen so far;
    /// kept after they go, so that a late notice of one of their routes is still known.
    QSet<int> m_programDevices;
    std::mutex m_changesLock; // guards m_undo
    /// The requests that undo the program's changes, in the order of the changes.
    QList<QByteArray> m_undo;
};
