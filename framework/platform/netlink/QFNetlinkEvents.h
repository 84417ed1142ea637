/** @brief The kernel's notifications of links, addresses and routes, as they arrive. */
#pragma once

#include "framework/core/QFError.h"
#include "framework/core/QFFileDescriptor.h"
#include "framework/platform/netlink/QFKernelRoutes.h"
#include "framework/platform/netlink/QFLinkTable.h"

#include <QList>

#include <functional>
#include <memory>

struct nlmsghdr;

/// A subscription to the rtnetlink notifications of the caller's network namespace: links that
/// appear, change or go, their addresses, and routes of the main table or an interface's scoped
/// table. Its descriptor (non-blocking, close-on-exec) belongs in the owner's poll set; `read`
/// takes what waits, decoded, and `readMessages` as the kernel sent it. Notifications about
/// other links and routes come too: the owner sorts them.
///
/// The kernel drops notifications when the owner falls behind; `read` then says so, and the owner
/// reads the state it cares about afresh (subscribing first and reading after never misses a
/// change: it is either in that state or notified).
///
/// Thread contract: one thread at a time (the owner's loop).
class QFNetlinkEvents {
public:
    struct Event {
        enum class Kind { LinkChanged, LinkRemoved, RouteAdded };
        Kind kind = Kind::LinkChanged;
        QFLinkRecord link;   ///< for the link kinds
        QFKernelRoute route; ///< for RouteAdded
    };

    /// What a subscription hears of, or-ed together.
    enum Group : unsigned {
        Links = 1U << 0,
        Addresses = 1U << 1, ///< IPv4 and IPv6
        IPv4Routes = 1U << 2,
        IPv6Routes = 1U << 3,
        Routes = IPv4Routes | IPv6Routes,
    };
    static QFResult<std::unique_ptr<QFNetlinkEvents>> subscribe(unsigned groups);

    int fileDescriptor() const { return m_socket.get(); }
    /// Every link notification and route addition waiting, decoded (those that cannot be read
    /// are passed over); `lost` becomes true when the kernel dropped notifications since the
    /// last read.
    QList<Event> read(bool* lost);
    /// Hands every message waiting to `handler`, in the kernel's order and unvalidated beyond
    /// its header; true when the kernel dropped notifications since the last read.
    bool readMessages(const std::function<void(const nlmsghdr*)>& handler);

    /// Only `subscribe` can make the key.
    class Key {
        friend class QFNetlinkEvents;
        Key() = default;
    };
    QFNetlinkEvents(Key, QFFileDescriptor socket);

private:
    QFFileDescriptor m_socket;
};
