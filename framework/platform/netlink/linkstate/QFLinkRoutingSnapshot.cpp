/** @brief The routes and configured neighbours through a link, kept as the kernel described them
 *  before the link went down and added back once it is up again. */
#include "framework/platform/netlink/linkstate/QFLinkRoutingSnapshot.h"

#include "framework/core/QFLog.h"
#include "framework/core/addresses/QFIPAddress.h"
#include "framework/platform/netlink/QFKernelRoutes.h"
#include "framework/platform/netlink/QFLinkTable.h"
#include "framework/platform/netlink/QFNetlinkAttributes.h"
#include "framework/platform/netlink/QFNetlinkSocket.h"

#include <libmnl/libmnl.h>
#include <linux/neighbour.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <functional>
#include <vector>

namespace {

const QString kSubsystem = QStringLiteral("link-configuration");

int addressSize(int family) {
    return family == AF_INET ? 4 : family == AF_INET6 ? 16 : 0;
}

/// A netlink message copied into storage aligned for its headers (a QByteArray's data need not
/// be).
class AlignedMessage {
public:
    explicit AlignedMessage(const QByteArray& bytes)
        : m_storage(static_cast<std::size_t>(bytes.size()) / sizeof(quint64) + 1) {
        std::memcpy(m_storage.data(), bytes.constData(), static_cast<std::size_t>(bytes.size()));
    }
    nlmsghdr* header() { return reinterpret_cast<nlmsghdr*>(m_storage.data()); }

private:
    std::vector<quint64> m_storage;
};

/// A request of one message type built in aligned storage of a fixed capacity: an attribute
/// that would not fit spoils the request instead of writing past it.
class RequestBuilder {
public:
    RequestBuilder(quint16 type, quint16 flags, std::size_t capacity)
        : m_storage(capacity / sizeof(quint64) + 1), m_capacity(capacity) {
        m_header = mnl_nlmsg_put_header(m_storage.data());
        m_header->nlmsg_type = type;
        m_header->nlmsg_flags = flags;
    }
    /// The family header of `size` bytes, zeroed; call once, before any attribute.
    void* familyHeader(std::size_t size) { return mnl_nlmsg_put_extra_header(m_header, size); }
    /// `rawType` keeps the flags of the type (a nested attribute's).
    void put(quint16 rawType, const QByteArray& payload) {
        m_fits = m_fits &&
                 mnl_attr_put_check(m_header, m_capacity, rawType,
                                    static_cast<std::size_t>(payload.size()), payload.constData());
    }
    void putU32(quint16 type, quint32 value) {
        m_fits = m_fits && mnl_attr_put_u32_check(m_header, m_capacity, type, value);
    }
    std::optional<QByteArray> bytes() const {
        if (!m_fits) {
            return std::nullopt;
        }
        return QByteArray(reinterpret_cast<const char*>(m_storage.data()),
                          static_cast<qsizetype>(m_header->nlmsg_len));
    }

private:
    std::vector<quint64> m_storage;
    std::size_t m_capacity;
    nlmsghdr* m_header = nullptr;
    bool m_fits = true;
};

/// The family header of `message` when it is of `type` and holds one whole (copied: the
/// message's bytes need not be aligned for it).
template <typename Header>
std::optional<Header> familyHeaderOf(const nlmsghdr* message, quint16 type) {
    if (message->nlmsg_type != type || message->nlmsg_len < mnl_nlmsg_size(sizeof(Header))) {
        return std::nullopt;
    }
    Header header{};
    std::memcpy(&header, mnl_nlmsg_get_payload(message), sizeof(header));
    return header;
}

/// Calls `visit` for each attribute after the family header of `headerSize` bytes, in order.
template <typename Visit>
void forEachAttribute(const nlmsghdr* message, std::size_t headerSize, Visit visit) {
    const char* tail = static_cast<const char*>(mnl_nlmsg_get_payload_tail(message));
    for (auto* attribute =
             static_cast<const nlattr*>(mnl_nlmsg_get_payload_offset(message, headerSize));
         mnl_attr_ok(attribute, static_cast<int>(tail - reinterpret_cast<const char*>(attribute)));
         attribute = mnl_attr_next(attribute)) {
        visit(attribute);
    }
}

/// The next hops of an RTA_MULTIPATH payload, each checked to lie within it, with only the
/// flags a request may carry (the kernel refuses its own "dead" and "link down" marks, which a
/// hop through a link already taken down shows). The links they go through are added to `links`.
/// None when the payload is malformed.
std::optional<QByteArray> nextHopsForRequest(const nlattr* multipath, QList<int>* links) {
    QByteArray hops = QFNetlinkAttributes::payload(multipath);
    qsizetype offset = 0;
    while (offset < hops.size()) {
        if (hops.size() - offset < static_cast<qsizetype>(sizeof(rtnexthop))) {
            return std::nullopt;
        }
        rtnexthop hop{};
        std::memcpy(&hop, hops.constData() + offset, sizeof(hop));
        if (hop.rtnh_len < sizeof(rtnexthop) || hop.rtnh_len > hops.size() - offset) {
            return std::nullopt;
        }
        if (!links->contains(hop.rtnh_ifindex)) {
            links->append(hop.rtnh_ifindex);
        }
        hop.rtnh_flags &= RTNH_F_ONLINK;
        std::memcpy(hops.data() + offset, &hop, sizeof(hop));
        offset += static_cast<qsizetype>(RTNH_ALIGN(hop.rtnh_len));
    }
    return hops;
}

bool isAddedBack(int type) {
    switch (type) {
    case RTA_DST:
    case RTA_SRC:
    case RTA_OIF:
    case RTA_GATEWAY:
    case RTA_PRIORITY:
    case RTA_PREFSRC:
    case RTA_METRICS:
    case RTA_FLOW:
    case RTA_TABLE:
    case RTA_VIA:
    case RTA_NEWDST:
    case RTA_PREF:
    case RTA_ENCAP_TYPE:
    case RTA_ENCAP:
    case RTA_TTL_PROPAGATE:
        return true;
    default:
        // The cache information and the answers of a look-up (RTA_UID, ports...) describe, they
        // do not configure; RTA_MULTIPATH and RTA_NH_ID are written apart.
        return false;
    }
}

/// Seconds an IPv6 route has left before it expires, from its cache information; none when it
/// does not expire.
std::optional<quint32> secondsLeft(const nlattr* cacheInformation) {
    if (cacheInformation == nullptr ||
        mnl_attr_get_payload_len(cacheInformation) < sizeof(rta_cacheinfo)) {
        return std::nullopt;
    }
    rta_cacheinfo information{};
    std::memcpy(&information, mnl_attr_get_payload(cacheInformation), sizeof(information));
    if (information.rta_expires <= 0) {
        return std::nullopt;
    }
    // In clock ticks of the user interface; rounded up so a route never comes back already gone.
    const long ticks = ::sysconf(_SC_CLK_TCK);
    const long perSecond = ticks > 0 ? ticks : 100;
    return static_cast<quint32>((information.rta_expires + perSecond - 1) / perSecond);
}

bool sendsBack(int protocol) {
    // The kernel brings its own back with the link, and the router its advertised ones; a
    // redirect was only ever one router's advice of the moment.
    return protocol != RTPROT_KERNEL && protocol != RTPROT_RA && protocol != RTPROT_REDIRECT;
}

QString linkText(int index) {
    const QString name = QFLinkTable::nameOfIndex(index);
    return name.isEmpty() ? QStringLiteral("#%1").arg(index) : name;
}

/// What a dump reads: the routes, the neighbour entries, or the proxy entries (which the kernel
/// keeps apart and lists only when asked for them).
enum class Dumped { Routes, Neighbours, ProxyNeighbours };

// A dump interrupted by a change of the tables is read again, as often as a table read is.
QFStatus dumpInto(QFNetlinkSocket& socket, Dumped what, int family,
                  const std::function<void(const nlmsghdr*)>& keep,
                  const std::function<void()>& forget) {
    QFStatus status;
    for (int attempt = 0; attempt < QFKernelRoutes::kDumpAttempts; ++attempt) {
        forget();
        alignas(nlmsghdr) std::array<char, QFNetlinkSocket::kRequestSize> buffer{};
        nlmsghdr* request = mnl_nlmsg_put_header(buffer.data());
        QString operation;
        if (what == Dumped::Routes) {
            request->nlmsg_type = RTM_GETROUTE;
            auto* route = static_cast<rtmsg*>(mnl_nlmsg_put_extra_header(request, sizeof(rtmsg)));
            route->rtm_family = static_cast<unsigned char>(family);
            operation = QStringLiteral("dump routes");
        } else {
            request->nlmsg_type = RTM_GETNEIGH;
            auto* neighbour =
                static_cast<ndmsg*>(mnl_nlmsg_put_extra_header(request, sizeof(ndmsg)));
            neighbour->ndm_family = static_cast<unsigned char>(family);
            const bool proxies = what == Dumped::ProxyNeighbours;
            neighbour->ndm_flags = proxies ? NTF_PROXY : 0;
            operation = proxies ? QStringLiteral("dump proxy neighbours")
                                : QStringLiteral("dump neighbours");
        }
        status = socket.dump(request, keep, operation);
        if (status.ok() || !QFNetlinkSocket::isWorthAnotherRead(status.error())) {
            break;
        }
    }
    return status;
}

/// The request that adds the route of `dumped` again with all it had, whatever link it goes
/// through and whoever made it; none for a message that is no whole route, or a cached clone.
/// The links it goes through are put into `links`.
std::optional<QByteArray> addBackRequest(const nlmsghdr* dumped, QList<int>* links) {
    // A deletion's notice describes the route as whole as a dump does.
    const std::optional<rtmsg> read = familyHeaderOf<rtmsg>(
        dumped, dumped->nlmsg_type == RTM_DELROUTE ? RTM_DELROUTE : RTM_NEWROUTE);
    if (!read) {
        return std::nullopt;
    }
    const rtmsg& header = *read;
    const int size = addressSize(header.rtm_family);
    if (size == 0 || header.rtm_dst_len > size * 8 || header.rtm_src_len > size * 8 ||
        (header.rtm_flags & RTM_F_CLONED) != 0) {
        return std::nullopt;
    }
    QFNetlinkAttributes attributes;
    if (!attributes.parse(dumped, sizeof(rtmsg))) {
        return std::nullopt;
    }
    for (const int address : {RTA_DST, RTA_SRC, RTA_GATEWAY, RTA_PREFSRC}) {
        if (const nlattr* attribute = attributes.get(address);
            attribute != nullptr &&
            mnl_attr_get_payload_len(attribute) != static_cast<unsigned>(size)) {
            return std::nullopt;
        }
    }
    links->clear();
    if (const std::optional<quint32> link = QFNetlinkAttributes::u32(attributes.get(RTA_OIF))) {
        links->append(static_cast<int>(*link));
    }
    bool malformed = false;
    forEachAttribute(dumped, sizeof(rtmsg), [&](const nlattr* attribute) {
        if (mnl_attr_get_type(attribute) == RTA_MULTIPATH &&
            !nextHopsForRequest(attribute, links)) {
            malformed = true;
        }
    });
    if (malformed) {
        return std::nullopt;
    }
    const bool usesNextHopObject = attributes.get(RTA_NH_ID) != nullptr;

    // Never larger than the message it is made from, but for the expiry it may add.
    RequestBuilder request(RTM_NEWROUTE, NLM_F_CREATE | NLM_F_EXCL,
                           static_cast<std::size_t>(dumped->nlmsg_len) + MNL_ATTR_HDRLEN +
                               sizeof(quint32));
    auto* route = static_cast<rtmsg*>(request.familyHeader(sizeof(rtmsg)));
    *route = header;
    // The rest are the kernel's marks of the moment (dead, link down, offloaded...).
    route->rtm_flags = header.rtm_flags & RTNH_F_ONLINK;
    forEachAttribute(dumped, sizeof(rtmsg), [&](const nlattr* attribute) {
        const int type = mnl_attr_get_type(attribute);
        const bool nextHop = type == RTA_OIF || type == RTA_GATEWAY || type == RTA_VIA ||
                             type == RTA_FLOW || type == RTA_ENCAP || type == RTA_ENCAP_TYPE ||
                             type == RTA_NEWDST || type == RTA_MULTIPATH;
        if (usesNextHopObject && nextHop) {
            return; // the dump repeats the object's next hops, which a request may not name
        }
        if (type == RTA_MULTIPATH) {
            QList<int> unused;
            request.put(attribute->nla_type,
                        nextHopsForRequest(attribute, &unused).value_or(QByteArray()));
        } else if (type == RTA_NH_ID || isAddedBack(type)) {
            request.put(attribute->nla_type, QFNetlinkAttributes::payload(attribute));
        }
    });
    if (header.rtm_family == AF_INET6) {
        if (const std::optional<quint32> seconds = secondsLeft(attributes.get(RTA_CACHEINFO))) {
            request.putU32(RTA_EXPIRES, *seconds);
        }
    }
    return request.bytes();
}

} // namespace

std::optional<QByteArray> QFLinkRoutingSnapshot::routeRequest(const nlmsghdr* dumped,
                                                              int interfaceIndex) {
    const bool everyRoute = interfaceIndex == kEveryRoute;
    const std::optional<rtmsg> header = familyHeaderOf<rtmsg>(
        dumped, everyRoute && dumped->nlmsg_type == RTM_DELROUTE ? RTM_DELROUTE : RTM_NEWROUTE);
    if (!header || (!everyRoute && (interfaceIndex <= 0 || !sendsBack(header->rtm_protocol)))) {
        return std::nullopt;
    }
    QList<int> links;
    std::optional<QByteArray> request = addBackRequest(dumped, &links);
    if (!request || (!everyRoute && !links.contains(interfaceIndex))) {
        return std::nullopt;
    }
    return request;
}

std::optional<QByteArray> QFLinkRoutingSnapshot::neighbourRequest(const nlmsghdr* dumped,
                                                                  int interfaceIndex) {
    const std::optional<ndmsg> read = familyHeaderOf<ndmsg>(dumped, RTM_NEWNEIGH);
    if (interfaceIndex <= 0 || !read) {
        return std::nullopt;
    }
    const ndmsg& header = *read;
    const int size = addressSize(header.ndm_family);
    const bool proxy = (header.ndm_flags & NTF_PROXY) != 0;
    if (size == 0 || header.ndm_ifindex != interfaceIndex ||
        (!proxy && (header.ndm_state & (NUD_PERMANENT | NUD_NOARP)) == 0)) {
        return std::nullopt;
    }
    QFNetlinkAttributes attributes;
    if (!attributes.parse(dumped, sizeof(ndmsg))) {
        return std::nullopt;
    }
    const nlattr* destination = attributes.get(NDA_DST);
    if (destination == nullptr ||
        mnl_attr_get_payload_len(destination) != static_cast<unsigned>(size)) {
        return std::nullopt;
    }
    // The kernel maps a multicast address to its link address itself, as soon as it is used.
    const auto* firstByte = static_cast<const unsigned char*>(mnl_attr_get_payload(destination));
    const bool multicast =
        header.ndm_family == AF_INET ? (firstByte[0] & 0xf0) == 0xe0 : firstByte[0] == 0xff;
    if (!proxy && (header.ndm_state & NUD_PERMANENT) == 0 && multicast) {
        return std::nullopt;
    }

    // Over an entry the link learnt since it came up: the configured one is what was there.
    RequestBuilder request(RTM_NEWNEIGH, NLM_F_CREATE | NLM_F_REPLACE,
                           static_cast<std::size_t>(dumped->nlmsg_len));
    auto* neighbour = static_cast<ndmsg*>(request.familyHeader(sizeof(ndmsg)));
    *neighbour = header;
    neighbour->ndm_flags = header.ndm_flags & (NTF_ROUTER | NTF_PROXY);
    forEachAttribute(dumped, sizeof(ndmsg), [&](const nlattr* attribute) {
        const int type = mnl_attr_get_type(attribute);
        if (type == NDA_DST || type == NDA_LLADDR || type == NDA_PROTOCOL) {
            request.put(attribute->nla_type, QFNetlinkAttributes::payload(attribute));
        }
    });
    return request.bytes();
}

QString QFLinkRoutingSnapshot::describe(const QByteArray& request) {
    if (request.size() < static_cast<qsizetype>(sizeof(nlmsghdr))) {
        return QStringLiteral("nothing");
    }
    AlignedMessage copy(request);
    const nlmsghdr* message = copy.header();
    if (message->nlmsg_len != static_cast<quint32>(request.size())) {
        return QStringLiteral("nothing");
    }
    QFNetlinkAttributes attributes;
    if (message->nlmsg_type == RTM_NEWNEIGH &&
        message->nlmsg_len >= mnl_nlmsg_size(sizeof(ndmsg)) &&
        attributes.parse(message, sizeof(ndmsg))) {
        const auto* neighbour = static_cast<const ndmsg*>(mnl_nlmsg_get_payload(message));
        return QStringLiteral("%1 %2 dev %3")
            .arg((neighbour->ndm_flags & NTF_PROXY) != 0 ? QStringLiteral("proxy neighbour")
                                                         : QStringLiteral("neighbour"),
                 QFIPAddress::addressTextWithBytes(
                     QFNetlinkAttributes::payload(attributes.get(NDA_DST))),
                 linkText(neighbour->ndm_ifindex));
    }
    if ((message->nlmsg_type != RTM_NEWROUTE && message->nlmsg_type != RTM_DELROUTE) ||
        message->nlmsg_len < mnl_nlmsg_size(sizeof(rtmsg)) ||
        !attributes.parse(message, sizeof(rtmsg))) {
        return QStringLiteral("nothing");
    }
    const auto* route = static_cast<const rtmsg*>(mnl_nlmsg_get_payload(message));
    QByteArray destination = QFNetlinkAttributes::payload(attributes.get(RTA_DST));
    if (destination.isEmpty()) {
        destination = QByteArray(addressSize(route->rtm_family), '\0');
    }
    const quint32 table =
        QFNetlinkAttributes::u32(attributes.get(RTA_TABLE)).value_or(route->rtm_table);
    QString text = QStringLiteral("route %1/%2 table %3")
                       .arg(QFIPAddress::addressTextWithBytes(destination))
                       .arg(route->rtm_dst_len)
                       .arg(table == RT_TABLE_MAIN    ? QStringLiteral("main")
                            : table == RT_TABLE_LOCAL ? QStringLiteral("local")
                                                      : QString::number(table));
    if (const std::optional<quint32> object = QFNetlinkAttributes::u32(attributes.get(RTA_NH_ID))) {
        text += QStringLiteral(" through next-hop object %1").arg(*object);
    } else if (const std::optional<quint32> link =
                   QFNetlinkAttributes::u32(attributes.get(RTA_OIF))) {
        text += QStringLiteral(" dev ") + linkText(static_cast<int>(*link));
    } else if (attributes.get(RTA_MULTIPATH) != nullptr) {
        text += QStringLiteral(" over several next hops");
    }
    return text;
}

QFResult<QFLinkRoutingSnapshot> QFLinkRoutingSnapshot::take(int interfaceIndex) {
    auto socket = QFNetlinkSocket::open();
    if (!socket) {
        return socket.error();
    }
    QFLinkRoutingSnapshot snapshot;
    for (const int family : {AF_INET, AF_INET6}) {
        QList<QByteArray> routes;
        QFStatus status = dumpInto(
            *socket.value(), Dumped::Routes, family,
            [&](const nlmsghdr* message) {
                if (auto request = routeRequest(message, interfaceIndex)) {
                    routes.append(*request);
                }
            },
            [&] { routes.clear(); });
        if (status.failed()) {
            return status.error();
        }
        snapshot.m_routes += routes;
        for (const Dumped what : {Dumped::Neighbours, Dumped::ProxyNeighbours}) {
            QList<QByteArray> neighbours;
            status = dumpInto(
                *socket.value(), what, family,
                [&](const nlmsghdr* message) {
                    if (auto request = neighbourRequest(message, interfaceIndex)) {
                        neighbours.append(*request);
                    }
                },
                [&] { neighbours.clear(); });
            if (status.failed()) {
                return status.error();
            }
            snapshot.m_neighbours += neighbours;
        }
    }
    return snapshot;
}

QFResult<QList<QFLinkRoutingSnapshot::TableRoute>> QFLinkRoutingSnapshot::tableRoutes(int family) {
    auto socket = QFNetlinkSocket::open();
    if (!socket) {
        return socket.error();
    }
    QList<TableRoute> routes;
    const QFStatus status = dumpInto(
        *socket.value(), Dumped::Routes, family,
        [&](const nlmsghdr* message) {
            const std::optional<QFKernelRoute> route = QFKernelRoutes::decode(message);
            QList<int> links;
            if (route && !route->cloned) {
                if (std::optional<QByteArray> request = addBackRequest(message, &links)) {
                    routes.append({*route, *request, links});
                }
            }
        },
        [&] { routes.clear(); });
    if (status.failed()) {
        return status.error();
    }
    return routes;
}

QByteArray QFLinkRoutingSnapshot::deleteRequest(const QByteArray& request) {
    if (request.size() < static_cast<qsizetype>(sizeof(nlmsghdr))) {
        return {};
    }
    AlignedMessage copy(request);
    nlmsghdr* message = copy.header();
    // The same attributes name exactly that route: its table, metric, next hops and protocol.
    message->nlmsg_type = RTM_DELROUTE;
    message->nlmsg_flags = 0;
    return QByteArray(reinterpret_cast<const char*>(message), request.size());
}

std::optional<QByteArray> QFLinkRoutingSnapshot::aged(const QByteArray& request,
                                                      std::chrono::seconds elapsed) {
    if (request.size() < static_cast<qsizetype>(mnl_nlmsg_size(sizeof(rtmsg)))) {
        return request;
    }
    AlignedMessage copy(request);
    nlmsghdr* message = copy.header();
    if (message->nlmsg_type != RTM_NEWROUTE ||
        message->nlmsg_len != static_cast<quint32>(request.size())) {
        return request;
    }
    bool expired = false;
    forEachAttribute(message, sizeof(rtmsg), [&](const nlattr* attribute) {
        if (mnl_attr_get_type(attribute) != RTA_EXPIRES ||
            mnl_attr_get_payload_len(attribute) != sizeof(quint32)) {
            return;
        }
        // The attribute lies in the copy: its payload is ours to change.
        auto* seconds = static_cast<quint32*>(mnl_attr_get_payload(attribute));
        const auto gone = std::max<std::chrono::seconds::rep>(elapsed.count(), 0);
        expired = *seconds <= gone;
        *seconds = expired ? 0 : *seconds - static_cast<quint32>(gone);
    });
    if (expired) {
        return std::nullopt;
    }
    return QByteArray(reinterpret_cast<const char*>(message), request.size());
}

namespace {

QFStatus sendOn(QFNetlinkSocket& socket, const QByteArray& request) {
    AlignedMessage copy(request);
    const bool deletes = copy.header()->nlmsg_type == RTM_DELROUTE;
    return socket.execute(copy.header(),
                          (deletes ? QStringLiteral("take away ") : QStringLiteral("put back ")) +
                              QFLinkRoutingSnapshot::describe(request));
}

} // namespace

QFStatus QFLinkRoutingSnapshot::send(const QByteArray& request) {
    if (request.size() < static_cast<qsizetype>(sizeof(nlmsghdr))) {
        return QFError::fromErrno(EINVAL, QStringLiteral("send a route request"));
    }
    auto socket = QFNetlinkSocket::open();
    if (!socket) {
        return socket.error();
    }
    return sendOn(*socket.value(), request);
}

QList<QFError> QFLinkRoutingSnapshot::restore(const QList<QFLinkRoutingSnapshot>& snapshots) {
    QList<QByteArray> routes;
    QList<QByteArray> neighbours;
    for (const QFLinkRoutingSnapshot& snapshot : snapshots) {
        for (const QByteArray& route : snapshot.m_routes) {
            if (!routes.contains(route)) {
                routes.append(route);
            }
        }
        neighbours += snapshot.m_neighbours;
    }
    if (routes.isEmpty() && neighbours.isEmpty()) {
        return {};
    }
    QList<QFError> failures;
    auto socket = QFNetlinkSocket::open();
    if (!socket) {
        failures.append(socket.error());
    } else {
        // Each round puts back what it can; one that puts back nothing more ends them.
        for (;;) {
            QList<QByteArray> refused;
            failures.clear();
            for (const QByteArray& route : routes) {
                const QFStatus status = sendOn(*socket.value(), route);
                if (status.failed() && status.error().code != EEXIST) {
                    refused.append(route);
                    failures.append(status.error());
                }
            }
            if (refused.isEmpty() || refused.size() == routes.size()) {
                break;
            }
            routes = refused;
        }
        for (const QByteArray& neighbour : neighbours) {
            if (const QFStatus status = sendOn(*socket.value(), neighbour); status.failed()) {
                failures.append(status.error());
            }
        }
    }
    for (const QFError& failure : failures) {
        QFLog::warning(kSubsystem, failure.message);
    }
    return failures;
}
