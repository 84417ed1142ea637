/** @brief The kernel's routing tables over rtnetlink: dump, add, delete, look up. */
#include "framework/platform/netlink/QFKernelRoutes.h"

#include "framework/platform/netlink/QFNetlinkAttributes.h"
#include "framework/platform/netlink/QFNetlinkSocket.h"
#include "framework/platform/netlink/QFScopedRouteRules.h"

#include <libmnl/libmnl.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <mutex>

namespace {

// An absent attribute and one of the wrong length both give an empty array, so callers need a
// single emptiness test and never handle an address of another family's size.
QByteArray bytesOfSize(const nlattr* attribute, int size) {
    if (attribute == nullptr ||
        mnl_attr_get_payload_len(attribute) != static_cast<unsigned>(size)) {
        return {};
    }
    return QByteArray(static_cast<const char*>(mnl_attr_get_payload(attribute)), size);
}

// Zero doubles as the mark of an unsupported family; callers test for it before they use the size
// in any arithmetic.
int addressSize(int family) {
    return family == AF_INET ? 4 : family == AF_INET6 ? 16 : 0;
}

// `header` and `route` point into `buffer`, so a request must stay where it was built: a copy
// would still point into the original. The header must be put first, then the rtmsg, then the
// attributes, because libmnl appends each at the length reached so far.
struct Request {
    alignas(nlmsghdr) std::array<char, QFNetlinkSocket::kRequestSize> buffer{};
    nlmsghdr* header = nullptr;
    rtmsg* route = nullptr;

    Request(quint16 type, quint16 flags, int family) {
        header = mnl_nlmsg_put_header(buffer.data());
        header->nlmsg_type = type;
        header->nlmsg_flags = flags;
        route = static_cast<rtmsg*>(mnl_nlmsg_put_extra_header(header, sizeof(rtmsg)));
        route->rtm_family = static_cast<quint8>(family);
    }
};

QFError invalid(const QString& operation) {
    return QFError::fromErrno(EINVAL, operation);
}

// Builds and sends one request without touching the scoped rules or taking g_scopedLock; change()
// does both around it. The checks come first because the sizes below are taken from the family,
// not from the arrays: an IPv4 destination must hold exactly 4 bytes and its prefix lie in 0 to
// 32.
QFStatus changeInTable(const QFKernelRoute& route, bool remove) {
    const int size = addressSize(route.family);
    const QString operation = remove ? QStringLiteral("delete route") : QStringLiteral("add route");
    if (size == 0 || route.destination.size() != size || route.prefixLength < 0 ||
        route.prefixLength > size * 8 ||
        (!route.gateway.isEmpty() && route.gateway.size() != size) ||
        (route.interfaceScoped && route.interfaceIndex <= 0)) {
        return invalid(operation);
    }
    const bool discards = route.reject || route.blackhole;
    // With NLM_F_EXCL an add fails when the route already exists instead of replacing it. change()
    // relies on this: the route it takes back after a rules failure is one that this call itself
    // added.
    Request request(remove ? RTM_DELROUTE : RTM_NEWROUTE, remove ? 0 : NLM_F_CREATE | NLM_F_EXCL,
                    route.family);
    rtmsg* message = request.route;
    message->rtm_dst_len = static_cast<quint8>(route.prefixLength);
    // Scoped table ids do not fit the header's 8 bits; RTA_TABLE carries every id.
    message->rtm_table = route.interfaceScoped ? RT_TABLE_UNSPEC : RT_TABLE_MAIN;
    mnl_attr_put_u32(request.header, RTA_TABLE,
                     route.interfaceScoped
                         ? QFScopedRouteRules::tableForInterface(route.interfaceIndex)
                         : RT_TABLE_MAIN);
    if (remove) {
        // Zero fields match any route on deletion.
        message->rtm_scope = RT_SCOPE_NOWHERE;
        // Protocol 0 lets a delete match a route whether it was added as static or as boot; the
        // scope's own wildcard is RT_SCOPE_NOWHERE, not zero.
        message->rtm_protocol = 0;
    } else {
        // A unicast route without a gateway reaches its hosts directly, hence link scope. One
        // through a gateway, or one that only discards, gets universe scope.
        message->rtm_protocol = route.isStatic ? RTPROT_STATIC : RTPROT_BOOT;
        message->rtm_scope =
            route.gateway.isEmpty() && !discards ? RT_SCOPE_LINK : RT_SCOPE_UNIVERSE;
    }
    // Blackhole wins when both flags are set.
    message->rtm_type = route.blackhole ? RTN_BLACKHOLE
                        : route.reject  ? RTN_UNREACHABLE
                                        : RTN_UNICAST;
    mnl_attr_put(request.header, RTA_DST, static_cast<size_t>(size), route.destination.constData());
    if (!route.gateway.isEmpty()) {
        mnl_attr_put(request.header, RTA_GATEWAY, static_cast<size_t>(size),
                     route.gateway.constData());
    }
    // The kernel refuses an interface on a route that only discards; its table names it.
    if (route.interfaceIndex > 0 && !discards) {
        mnl_attr_put_u32(request.header, RTA_OIF, static_cast<quint32>(route.interfaceIndex));
    }
    // Metric 0 is sent as no attribute at all: on an add the kernel applies its own default, and
    // on a delete it leaves the metric out of the match.
    if (route.metric != 0) {
        mnl_attr_put_u32(request.header, RTA_PRIORITY, route.metric);
    }
    // The flag only has meaning for a gateway, and a delete leaves it out.
    if (!remove && route.onlink && !route.gateway.isEmpty()) {
        message->rtm_flags |= RTNH_F_ONLINK;
    }
    auto socket = QFNetlinkSocket::open();
    if (!socket) {
        return socket.error();
    }
    return socket.value()->execute(request.header, operation);
}

// Serialises this process's changes of scoped tables, so a table and its rules change together:
// without it a delete that empties a table could drop the rules a concurrent add relies on.
std::mutex g_scopedLock; // guards the scoped tables and their rules (kernel state, no fields)

// True only after a complete dump showed no route for the interface. It goes through
// QFKernelRoutes::dump, so retries and an installed dump source apply here too.
bool scopedTableIsEmpty(int family, int interfaceIndex) {
    auto routes = QFKernelRoutes::dump(family);
    if (!routes) {
        return false; // unknown: keep the rules
    }
    for (const QFKernelRoute& route : routes.value()) {
        if (route.interfaceScoped && route.interfaceIndex == interfaceIndex) {
            return false;
        }
    }
    return true;
}

// Unscoped changes need no lock, as no rules depend on them. For a scoped add the route goes in
// before its rules; for a delete the rules go only once the table is seen to be empty.
QFStatus change(const QFKernelRoute& route, bool remove) {
    if (!route.interfaceScoped) {
        return changeInTable(route, remove);
    }
    // The lock is held across the dump a delete makes, and std::mutex is not recursive: a dump
    // source must not itself add or remove scoped routes.
    std::scoped_lock lock(g_scopedLock);
    auto error = changeInTable(route, remove);
    if (remove) {
        // Also after a failed delete: the kernel drops a link's routes when it goes down, leaving
        // the rules of an empty table behind.
        if (scopedTableIsEmpty(route.family, route.interfaceIndex)) {
            (void)QFScopedRouteRules::remove(route.family, route.interfaceIndex);
        }
        // The caller gets the result of the delete itself; whether the rules could be removed does
        // not change it.
        return error;
    }
    if (error.failed()) {
        return error;
    }
    if (const QFStatus rulesError = QFScopedRouteRules::sync(route.family, route.interfaceIndex);
        rulesError.failed()) {
        // A scoped route that no traffic can reach is no route: take it back.
        (void)changeInTable(route, true);
        return rulesError;
    }
    return {};
}

} // namespace

// The message length is checked before the rtmsg is read, and the prefix before it is stored. A
// wrongly sized destination rejects the whole message, while a wrongly sized gateway merely reads
// as none.
std::optional<QFKernelRoute> QFKernelRoutes::decode(const nlmsghdr* message, bool anyTable) {
    if (message->nlmsg_type != RTM_NEWROUTE || message->nlmsg_len < mnl_nlmsg_size(sizeof(rtmsg))) {
        return std::nullopt;
    }
    const auto* header = static_cast<const rtmsg*>(mnl_nlmsg_get_payload(message));
    const int size = addressSize(header->rtm_family);
    if (size == 0 || header->rtm_dst_len > size * 8) {
        return std::nullopt;
    }
    QFNetlinkAttributes table;
    if (!table.parse(message, sizeof(rtmsg))) {
        return std::nullopt;
    }
    // RTA_TABLE takes precedence because the header field has only 8 bits; the header's value
    // serves when the attribute is absent.
    const quint32 tableId =
        QFNetlinkAttributes::u32(table.get(RTA_TABLE)).value_or(header->rtm_table);
    const std::optional<int> scopedTo = QFScopedRouteRules::interfaceOfTable(tableId);
    if (!anyTable && tableId != RT_TABLE_MAIN && !scopedTo) {
        return std::nullopt;
    }
    QFKernelRoute route;
    route.family = header->rtm_family;
    route.prefixLength = header->rtm_dst_len;
    // The kernel omits RTA_DST for a default route, so absence becomes 4 or 16 zero bytes. An
    // empty result therefore means an attribute of the wrong size.
    route.destination = table.get(RTA_DST) != nullptr ? bytesOfSize(table.get(RTA_DST), size)
                                                      : QByteArray(size, '\0');
    if (route.destination.isEmpty()) {
        return std::nullopt;
    }
    route.gateway = bytesOfSize(table.get(RTA_GATEWAY), size);
    route.interfaceIndex =
        static_cast<int>(QFNetlinkAttributes::u32(table.get(RTA_OIF)).value_or(0));
    // A multipath route: its first next hop stands for it.
    if (const nlattr* multipath = table.get(RTA_MULTIPATH);
        multipath != nullptr && route.gateway.isEmpty() && route.interfaceIndex == 0) {
        const auto length = mnl_attr_get_payload_len(multipath);
        if (length >= sizeof(rtnexthop)) {
            const auto* hop = static_cast<const rtnexthop*>(mnl_attr_get_payload(multipath));
            // The hop's own length must cover its header and stay inside the attribute, or the
            // walk below would read past the payload. A hop that fails this leaves gateway and
            // interface unset, but the route is still returned.
            if (hop->rtnh_len >= sizeof(rtnexthop) && hop->rtnh_len <= length) {
                route.interfaceIndex = hop->rtnh_ifindex;
                route.onlink = (hop->rtnh_flags & RTNH_F_ONLINK) != 0;
                const auto* attribute = reinterpret_cast<const nlattr*>(
                    reinterpret_cast<const char*>(hop) + RTNH_ALIGN(sizeof(rtnexthop)));
                // An IPv4 hop with just a gateway is 16 bytes: 8 of header, then 4 of attribute
                // header and 4 of address. So 8 remain at first, and 16 - 16 = 0 after that
                // attribute, which ends the loop.
                int remaining = hop->rtnh_len - static_cast<int>(RTNH_ALIGN(sizeof(rtnexthop)));
                while (mnl_attr_ok(attribute, remaining)) {
                    if (mnl_attr_get_type(attribute) == RTA_GATEWAY) {
                        route.gateway = bytesOfSize(attribute, size);
                    }
                    attribute = mnl_attr_next(attribute);
                    remaining =
                        hop->rtnh_len - static_cast<int>(reinterpret_cast<const char*>(attribute) -
                                                         reinterpret_cast<const char*>(hop));
                }
            }
        }
    }
    route.reject = header->rtm_type == RTN_UNREACHABLE || header->rtm_type == RTN_PROHIBIT;
    route.blackhole = header->rtm_type == RTN_BLACKHOLE;
    route.cloned = (header->rtm_flags & RTM_F_CLONED) != 0;
    route.interfaceScoped = scopedTo.has_value();
    if (scopedTo && route.interfaceIndex == 0) {
        route.interfaceIndex = *scopedTo; // a discarding route names its interface by its table
    }
    // Any protocol but boot counts as static, including routes the kernel or a routing daemon
    // installed.
    route.isStatic = header->rtm_protocol != RTPROT_BOOT;
    route.metric = QFNetlinkAttributes::u32(table.get(RTA_PRIORITY)).value_or(0);
    // Keeps a flag already taken from a multipath hop; for a single next hop the kernel reports it
    // in the route's own flags.
    route.onlink = route.onlink || (header->rtm_flags & RTNH_F_ONLINK) != 0;
    return route;
}

namespace {

std::mutex g_sourceLock; // guards g_source
QFKernelRoutes::DumpSource g_source;

// One read with no retry. Messages that decode() turns down, such as routes of other tables, are
// skipped without failing the dump; a socket error discards whatever was gathered.
QFResult<QList<QFKernelRoute>> dumpOnce(int family) {
    auto socket = QFNetlinkSocket::open();
    if (!socket) {
        return socket.error();
    }
    Request request(RTM_GETROUTE, 0, family);
    QList<QFKernelRoute> routes;
    const auto error = socket.value()->dump(
        request.header,
        [&](const nlmsghdr* message) {
            if (auto route = QFKernelRoutes::decode(message)) {
                routes.append(*route);
            }
        },
        QStringLiteral("dump routes"));
    if (error.failed()) {
        return error.error();
    }
    return routes;
}

} // namespace

// A dump already running has its own copy of the former source and finishes with it.
void QFKernelRoutes::setDumpSource(DumpSource source) {
    std::scoped_lock lock(g_sourceLock);
    g_source = std::move(source);
}

QFResult<QList<QFKernelRoute>> QFKernelRoutes::dump(int family) {
    if (addressSize(family) == 0) {
        return invalid(QStringLiteral("dump routes"));
    }
    DumpSource source;
    {
        std::scoped_lock lock(g_sourceLock);
        // Copied so that the source runs without the lock: a slow read does not hold up other
        // threads, and the source may itself call setDumpSource.
        source = g_source;
    }
    if (!source) {
        source = dumpOnce;
    }
    QFError last{};
    for (int attempt = 0; attempt < kDumpAttempts; ++attempt) {
        auto routes = source(family);
        if (routes) {
            return routes;
        }
        last = routes.error();
        // Only errors the socket class deems worth another read use up the attempts; any other
        // ends the loop at once. The returned error keeps the last one's domain and code, so
        // callers can still tell the cause.
        if (!QFNetlinkSocket::isWorthAnotherRead(last)) {
            break;
        }
    }
    return QFError{last.domain, last.code,
                   QStringLiteral("routing table unreadable: ") + last.message};
}

QFStatus QFKernelRoutes::add(const QFKernelRoute& route) {
    return change(route, false);
}

QFStatus QFKernelRoutes::remove(const QFKernelRoute& route) {
    return change(route, true);
}

namespace {

/// One RTM_GETROUTE for `address`; `flags` go into the request's rtm_flags.
QFStatus askRoute(const QByteArray& address, unsigned flags,
                  const QFNetlinkSocket::MessageHandler& handler) {
    // Any size other than 4 is taken as IPv6, so the caller must have checked for 4 or 16 bytes,
    // as lookup() does.
    const int family = address.size() == 4 ? AF_INET : AF_INET6;
    auto socket = QFNetlinkSocket::open();
    if (!socket) {
        return socket.error();
    }
    Request request(RTM_GETROUTE, 0, family);
    // The full prefix asks about this one address: 4 bytes give 32, 16 bytes give 128.
    request.route->rtm_dst_len = static_cast<quint8>(address.size() * 8);
    request.route->rtm_flags = flags;
    mnl_attr_put(request.header, RTA_DST, static_cast<size_t>(address.size()), address.constData());
    return socket.value()->execute(request.header, QStringLiteral("look up route"), &handler);
}

} // namespace

// Three answers: true or false when the hop was found, nothing when the message does not show it.
// lookup() depends on the difference, since only the last sends it to its fallback.
std::optional<bool> QFKernelRoutes::nextHopIsOnlink(const nlmsghdr* message, int interfaceIndex,
                                                    const QByteArray& gateway) {
    if (message->nlmsg_type != RTM_NEWROUTE || message->nlmsg_len < mnl_nlmsg_size(sizeof(rtmsg))) {
        return std::nullopt;
    }
    const auto* header = static_cast<const rtmsg*>(mnl_nlmsg_get_payload(message));
    QFNetlinkAttributes table;
    if (!table.parse(message, sizeof(rtmsg))) {
        return std::nullopt;
    }
    const nlattr* multipath = table.get(RTA_MULTIPATH);
    if (multipath == nullptr) {
        // Without its next hop (a next-hop object's, shown only by its number) it says nothing.
        if (bytesOfSize(table.get(RTA_GATEWAY), static_cast<int>(gateway.size())) != gateway) {
            return std::nullopt;
        }
        return (header->rtm_flags & RTNH_F_ONLINK) != 0;
    }
    const auto* hops = static_cast<const char*>(mnl_attr_get_payload(multipath));
    const auto length = static_cast<qsizetype>(mnl_attr_get_payload_len(multipath));
    qsizetype offset = 0;
    while (length - offset >= static_cast<qsizetype>(sizeof(rtnexthop))) {
        rtnexthop hop{};
        // Copied out rather than read in place, so the hop header needs no particular alignment in
        // the payload.
        std::memcpy(&hop, hops + offset, sizeof(hop));
        // A length below the header size could keep the walk from advancing, and one beyond the
        // payload would read outside it. Either makes the rest unreadable, so there is no answer.
        if (hop.rtnh_len < sizeof(rtnexthop) || hop.rtnh_len > length - offset) {
            return std::nullopt;
        }
        QByteArray hopGateway;
        const qsizetype attributesStart = offset + static_cast<qsizetype>(RTNH_LENGTH(0));
        const auto* attribute = reinterpret_cast<const nlattr*>(hops + attributesStart);
        int remaining = static_cast<int>(offset + hop.rtnh_len - attributesStart);
        while (mnl_attr_ok(attribute, remaining)) {
            if (mnl_attr_get_type(attribute) == RTA_GATEWAY) {
                hopGateway = bytesOfSize(attribute, static_cast<int>(gateway.size()));
            }
            // The attribute's length must be taken before stepping on, as `attribute` then points
            // to the next one.
            remaining -= static_cast<int>(MNL_ALIGN(attribute->nla_len));
            attribute = mnl_attr_next(attribute);
        }
        // Both must match, since two hops may share an interface with different gateways, or a
        // gateway address on different links.
        if (hop.rtnh_ifindex == interfaceIndex && hopGateway == gateway) {
            return (hop.rtnh_flags & RTNH_F_ONLINK) != 0;
        }
        // Two 16-byte hops in 32 bytes are read at offsets 0 and 16; at 32 nothing remains and the
        // loop ends. Padding may carry the offset past the length, which the signed difference in
        // the loop condition handles.
        offset += static_cast<qsizetype>(RTNH_ALIGN(hop.rtnh_len));
    }
    return std::nullopt;
}

QFResult<QFKernelRoute> QFKernelRoutes::lookup(const QByteArray& address) {
    if (address.size() != 4 && address.size() != 16) {
        return invalid(QStringLiteral("look up route"));
    }
    const auto cachedPath = [](const QByteArray& destination) -> QFResult<QFKernelRoute> {
        std::optional<QFKernelRoute> found;
        if (const QFStatus status = askRoute(destination, 0,
                                             [&](const nlmsghdr* message) {
                                                 // Any table is accepted, because the answer for one
                                                 // of the host's own addresses comes from the local
                                                 // table.
                                                 if (auto route = decode(message, true)) {
                                                     found = *route;
                                                 }
                                             });
            status.failed()) {
            return status.error();
        }
        // A look-up that succeeds but yields no decodable route is reported as unreachable, so a
        // successful result always holds a route.
        if (!found) {
            return QFError::fromErrno(ENETUNREACH, QStringLiteral("look up route"));
        }
        return *found;
    };
    auto found = cachedPath(address);
    // Without a gateway there is no on-link question to settle, so the first answer is final.
    if (!found || found.value().gateway.isEmpty()) {
        return found;
    }
    QFKernelRoute route = std::move(found).value();
    // The answer describes the kernel's cached path, which never says whether its gateway is
    // on-link by decree; the configured route it matched does.
    std::optional<bool> onlink;
    (void)askRoute(address, RTM_F_FIB_MATCH, [&](const nlmsghdr* message) {
        onlink = nextHopIsOnlink(message, route.interfaceIndex, route.gateway);
    });
    if (!onlink) {
        // A route through a next-hop object whose details the kernel keeps to itself: the
        // gateway is on the link by decree unless a route of that very link holds it.
        const auto toGateway = cachedPath(route.gateway);
        onlink = !toGateway || !toGateway.value().gateway.isEmpty() ||
                 toGateway.value().interfaceIndex != route.interfaceIndex;
    }
    route.onlink = *onlink;
    return route;
}
