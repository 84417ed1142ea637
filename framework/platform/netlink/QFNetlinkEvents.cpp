/** @brief The kernel's notifications of links, addresses and routes, as they arrive. */
#include "framework/platform/netlink/QFNetlinkEvents.h"

#include <libmnl/libmnl.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>

#include <array>
#include <cerrno>

// Opens a non-blocking rtnetlink socket joined to the notification groups the caller picks, and
// drains it on demand. The receive loop lives in `readMessages`, which walks each datagram and
// hands its messages on one by one; `read` sits on top of it and turns messages into events.
// Neither waits for news: both return once the queue is empty, so the owner polls the descriptor
// first.
QFNetlinkEvents::QFNetlinkEvents(Key, QFFileDescriptor socket) : m_socket(std::move(socket)) {}

QFResult<std::unique_ptr<QFNetlinkEvents>> QFNetlinkEvents::subscribe(unsigned groups) {
    QFFileDescriptor socket(
        ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_ROUTE));
    if (!socket.isValid()) {
        return QFError::fromErrno(errno, QStringLiteral("open rtnetlink socket"));
    }
    sockaddr_nl address{};
    address.nl_family = AF_NETLINK;
    // Translates the class's own bits into the kernel's bind-time masks: Links | IPv6Routes is 1 |
    // 8 = 9 and gives RTMGRP_LINK | RTMGRP_IPV6_ROUTE.
    address.nl_groups = ((groups & Links) != 0 ? RTMGRP_LINK : 0U) |
                        ((groups & Addresses) != 0 ? RTMGRP_IPV4_IFADDR | RTMGRP_IPV6_IFADDR : 0U) |
                        ((groups & IPv4Routes) != 0 ? RTMGRP_IPV4_ROUTE : 0U) |
                        ((groups & IPv6Routes) != 0 ? RTMGRP_IPV6_ROUTE : 0U);
    if (::bind(socket.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        return QFError::fromErrno(errno, QStringLiteral("bind rtnetlink notification groups"));
    }
    return std::make_unique<QFNetlinkEvents>(Key(), std::move(socket));
}

bool QFNetlinkEvents::readMessages(const std::function<void(const nlmsghdr*)>& handler) {
    bool lost = false;
    alignas(nlmsghdr) std::array<char, 16384> buffer;
    for (;;) {
        const ssize_t count = ::recv(m_socket.get(), buffer.data(), buffer.size(), 0);
        if (count < 0 && errno == EINTR) {
            continue;
        }
        // The kernel reports an overflow once and the socket stays usable, so the loop notes the
        // loss and still delivers what is queued.
        if (count < 0 && errno == ENOBUFS) {
            lost = true;
            continue;
        }
        // The usual way out: with the queue empty, the non-blocking socket answers EAGAIN.
        if (count <= 0) {
            return lost;
        }
        int remaining = static_cast<int>(count);
        // One datagram may hold several messages; mnl_nlmsg_next takes each one's aligned length
        // off `remaining`, which ends the walk.
        for (auto* message = reinterpret_cast<const nlmsghdr*>(buffer.data());
             mnl_nlmsg_ok(message, remaining); message = mnl_nlmsg_next(message, &remaining)) {
            handler(message);
        }
    }
}

QList<QFNetlinkEvents::Event> QFNetlinkEvents::read(bool* lost) {
    QList<Event> events;
    const bool dropped = readMessages([&events](const nlmsghdr* message) {
        Event event;
        if (message->nlmsg_type == RTM_NEWLINK || message->nlmsg_type == RTM_DELLINK) {
            const std::optional<QFLinkRecord> link = QFLinkTable::decodeLink(message);
            if (!link) {
                return;
            }
            event.kind = message->nlmsg_type == RTM_DELLINK ? Event::Kind::LinkRemoved
                                                            : Event::Kind::LinkChanged;
            event.link = *link;
        } else {
            // Additions only: removals are not decoded (nobody here needs them).
            const std::optional<QFKernelRoute> route = QFKernelRoutes::decode(message);
            if (!route || route->cloned) {
                return;
            }
            event.kind = Event::Kind::RouteAdded;
            event.route = *route;
        }
        events.append(event);
    });
    // Set to true but not reset here, so the caller starts it at false and may gather losses over
    // several reads.
    if (dropped && lost != nullptr) {
        *lost = true;
    }
    return events;
}
