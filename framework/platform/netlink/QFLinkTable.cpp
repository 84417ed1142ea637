/** @brief The kernel's network interfaces over rtnetlink: links, their addresses and counters. */
#include "framework/platform/netlink/QFLinkTable.h"

#include "framework/platform/netlink/QFNetlinkAttributes.h"
#include "framework/platform/netlink/QFNetlinkSocket.h"

#include <net/if.h>

#include <libmnl/libmnl.h>
#include <linux/if_addr.h>
#include <linux/if_link.h>
#include <linux/rtnetlink.h>
#include <linux/veth.h>
#include <sys/socket.h>

#include <array>
#include <cerrno>
#include <cstring>

namespace {

// Gives the ENODEV error shared by the name lookups here, so callers can tell a missing interface
// from other failures by its code.
QFError noSuchInterface(const QString& name) {
    return QFError::fromErrno(ENODEV, QStringLiteral("interface ") + name);
}

// A netlink message under construction. `header` points into the object's own `buffer`, so a copy
// would still point at the original's; requests are therefore passed by reference. The alignment
// lets a nlmsghdr be laid over the char array.
struct Request {
    alignas(nlmsghdr) std::array<char, QFNetlinkSocket::kRequestSize> buffer{};
    nlmsghdr* header = nullptr;

    Request(quint16 type, quint16 flags) {
        // Sets the message length to that of the bare header; each later put appends at the tail
        // and grows it, so the family header must be put before any attribute.
        header = mnl_nlmsg_put_header(buffer.data());
        header->nlmsg_type = type;
        header->nlmsg_flags = flags;
    }
};

// Sends one finished request over a socket opened for it. If no socket can be had, that error is
// returned and nothing is sent.
QFStatus execute(Request& request, const QString& operation) {
    auto socket = QFNetlinkSocket::open();
    if (!socket) {
        return socket.error();
    }
    return socket.value()->execute(request.header, operation);
}

// Appends the link header and returns it, so that the caller can still set flags in it. Index 0
// names no particular link, as a dump wants.
ifinfomsg* putLinkHeader(nlmsghdr* header, int index) {
    auto* info = static_cast<ifinfomsg*>(mnl_nlmsg_put_extra_header(header, sizeof(ifinfomsg)));
    info->ifi_family = AF_UNSPEC;
    info->ifi_index = index;
    return info;
}

// Common path of the changes to an existing link: the name is resolved to an index, `fill` adds
// what is to change, and the request is sent. `fill` runs before this returns, so callers may
// capture their locals by reference.
QFStatus changeLink(const QString& name, quint16 type, const QString& operation,
                    const std::function<void(nlmsghdr*, ifinfomsg*)>& fill) {
    const int index = QFLinkTable::indexOfName(name);
    if (index == 0) {
        return noSuchInterface(name);
    }
    // Without NLM_F_CREATE an RTM_NEWLINK alters the link with the given index and does not make a
    // new one.
    Request request(type, 0);
    // The link header is put while the arguments are evaluated, before the body of `fill` runs, so
    // attributes added there land behind it.
    fill(request.header, putLinkHeader(request.header, index));
    return execute(request, operation + QStringLiteral(" ") + name);
}

} // namespace

std::optional<QFLinkRecord> QFLinkTable::decodeLink(const nlmsghdr* message) {
    // The length is checked before the payload is read as a struct: with a 16-byte message header
    // and a 16-byte ifinfomsg, anything under 32 bytes is refused.
    if ((message->nlmsg_type != RTM_NEWLINK && message->nlmsg_type != RTM_DELLINK) ||
        message->nlmsg_len < mnl_nlmsg_size(sizeof(ifinfomsg))) {
        return std::nullopt;
    }
    const auto* info = static_cast<const ifinfomsg*>(mnl_nlmsg_get_payload(message));
    QFNetlinkAttributes table;
    if (!table.parse(message, sizeof(ifinfomsg))) {
        return std::nullopt;
    }
    QFLinkRecord link;
    link.index = info->ifi_index;
    link.up = (info->ifi_flags & IFF_UP) != 0;
    link.running = (info->ifi_flags & IFF_RUNNING) != 0;
    link.pointToPoint = (info->ifi_flags & IFF_POINTOPOINT) != 0;
    const nlattr* name = table.get(IFLA_IFNAME);
    // The name is the one attribute a record cannot do without; the others fall back to defaults.
    // Validation makes sure that the string ends inside its attribute, so reading it cannot run
    // past the end.
    if (name == nullptr || mnl_attr_validate(name, MNL_TYPE_NUL_STRING) < 0) {
        return std::nullopt;
    }
    link.name = QString::fromLocal8Bit(mnl_attr_get_str(name));
    link.mtu = QFNetlinkAttributes::u32(table.get(IFLA_MTU)).value_or(0);
    link.hardwareAddress = QFNetlinkAttributes::payload(table.get(IFLA_ADDRESS));
    if (const nlattr* info = table.get(IFLA_LINKINFO);
        info != nullptr && mnl_attr_validate(info, MNL_TYPE_NESTED) == 0) {
        const auto* start = static_cast<const char*>(mnl_attr_get_payload(info));
        const int length = static_cast<int>(mnl_attr_get_payload_len(info));
        // The length left is the payload length minus the offset of `nested`. For a lone "veth"
        // kind the attribute takes 4 + 5 = 9 bytes, padded to 12, so the next offset is 12. With a
        // payload of 12 or 9 bytes that leaves 0 or -3, and the loop ends; the arithmetic must
        // stay signed for that.
        for (const auto* nested = reinterpret_cast<const nlattr*>(start); mnl_attr_ok(
                 nested, length - static_cast<int>(reinterpret_cast<const char*>(nested) - start));
             nested = mnl_attr_next(nested)) {
            if (mnl_attr_get_type(nested) == IFLA_INFO_KIND &&
                mnl_attr_validate(nested, MNL_TYPE_NUL_STRING) == 0) {
                link.kind = QString::fromLatin1(mnl_attr_get_str(nested));
            }
        }
    }
    const nlattr* stats = table.get(IFLA_STATS64);
    // A longer structure is accepted and its extra tail ignored; a shorter one leaves
    // `hasCounters` false, so zero counters are not mistaken for real ones.
    if (stats != nullptr && mnl_attr_get_payload_len(stats) >= sizeof(rtnl_link_stats64)) {
        rtnl_link_stats64 counters{};
        // Copied because netlink aligns attributes to 4 bytes only, while the counters are 64-bit.
        std::memcpy(&counters, mnl_attr_get_payload(stats), sizeof(counters));
        link.hasCounters = true;
        link.receivedBytes = counters.rx_bytes;
        link.sentBytes = counters.tx_bytes;
    }
    return link;
}

std::optional<QFAddressRecord> QFLinkTable::decodeAddress(const nlmsghdr* message) {
    if ((message->nlmsg_type != RTM_NEWADDR && message->nlmsg_type != RTM_DELADDR) ||
        message->nlmsg_len < mnl_nlmsg_size(sizeof(ifaddrmsg))) {
        return std::nullopt;
    }
    const auto* info = static_cast<const ifaddrmsg*>(mnl_nlmsg_get_payload(message));
    // Only these two families have the address sizes assumed below.
    if (info->ifa_family != AF_INET && info->ifa_family != AF_INET6) {
        return std::nullopt;
    }
    QFNetlinkAttributes table;
    if (!table.parse(message, sizeof(ifaddrmsg))) {
        return std::nullopt;
    }
    const int size = info->ifa_family == AF_INET ? 4 : 16;
    const QByteArray address = QFNetlinkAttributes::payload(table.get(IFA_ADDRESS));
    const QByteArray local = QFNetlinkAttributes::payload(table.get(IFA_LOCAL));
    QFAddressRecord record;
    record.index = static_cast<int>(info->ifa_index);
    record.family = info->ifa_family;
    record.prefixLength = info->ifa_prefixlen;
    // With a peer the kernel reports the own address as IFA_LOCAL and the peer as IFA_ADDRESS;
    // without one both carry the own address (IPv6 sends only IFA_ADDRESS).
    if (local.size() == size) {
        record.local = local;
        // Equal values mean that there is no other end, so `peer` stays empty.
        if (address.size() == size && address != local) {
            record.peer = address;
        }
    } else if (address.size() == size) {
        record.local = address;
    } else {
        return std::nullopt;
    }
    // At most 32 for IPv4 and 128 for IPv6; a prefix of 33 on an IPv4 address voids the record.
    if (record.prefixLength > size * 8) {
        return std::nullopt;
    }
    return record;
}

QFResult<QList<QFLinkRecord>> QFLinkTable::links() {
    auto socket = QFNetlinkSocket::open();
    if (!socket) {
        return socket.error();
    }
    Request request(RTM_GETLINK, 0);
    putLinkHeader(request.header, 0);
    QList<QFLinkRecord> result;
    const auto error = socket.value()->dump(
        request.header,
        [&](const nlmsghdr* message) {
            // A message that cannot be decoded is left out without failing the whole dump.
            if (auto link = decodeLink(message)) {
                result.append(*link);
            }
        },
        QStringLiteral("dump links"));
    // After a failed dump the links gathered so far are dropped, so a caller does not take a
    // partial list for the full one.
    if (error.failed()) {
        return error.error();
    }
    return result;
}

int QFLinkTable::indexOfName(const QString& name) {
    const QByteArray bytes = name.toLocal8Bit();
    // IFNAMSIZ (16) counts the terminating NUL, so 15 bytes is the longest name. The length is
    // measured after encoding, as one character may take several bytes. if_nametoindex also
    // answers 0 on failure, which no real interface has.
    if (bytes.isEmpty() || bytes.size() >= IFNAMSIZ) {
        return 0;
    }
    return static_cast<int>(if_nametoindex(bytes.constData()));
}

QString QFLinkTable::nameOfIndex(int index) {
    char name[IF_NAMESIZE] = {};
    // The null string returned here is what QFLinkWatch takes as the sign that its interface was
    // removed.
    if (index <= 0 || if_indextoname(static_cast<unsigned>(index), name) == nullptr) {
        return {};
    }
    return QString::fromLocal8Bit(name);
}

// Resolves the name first and then asks the kernel for that index, so a link that vanishes between
// the two steps ends in an error, not in another link's record.
QFResult<QFLinkRecord> QFLinkTable::link(const QString& name) {
    const int index = QFLinkTable::indexOfName(name);
    if (index == 0) {
        return noSuchInterface(name);
    }
    auto socket = QFNetlinkSocket::open();
    if (!socket) {
        return socket.error();
    }
    Request request(RTM_GETLINK, 0);
    putLinkHeader(request.header, index);
    std::optional<QFLinkRecord> found;
    const QFNetlinkSocket::MessageHandler handler = [&](const nlmsghdr* message) {
        // Only a readable record with the index asked for counts as the answer.
        if (auto link = decodeLink(message); link && link->index == index) {
            found = *link;
        }
    };
    if (auto error =
            socket.value()->execute(request.header, QStringLiteral("read link ") + name, &handler);
        error.failed()) {
        return error.error();
    }
    // The request succeeded but brought no usable record, which is reported like a missing
    // interface.
    if (!found) {
        return noSuchInterface(name);
    }
    return *found;
}

QFResult<QList<QFAddressRecord>> QFLinkTable::addresses(int index) {
    QList<QFAddressRecord> result;
    // One dump per family, in this order, is what puts IPv4 first. If the second fails, the IPv4
    // addresses already read are discarded with it.
    for (const int family : {AF_INET, AF_INET6}) {
        auto socket = QFNetlinkSocket::open();
        if (!socket) {
            return socket.error();
        }
        Request request(RTM_GETADDR, 0);
        auto* info =
            static_cast<ifaddrmsg*>(mnl_nlmsg_put_extra_header(request.header, sizeof(ifaddrmsg)));
        info->ifa_family = static_cast<quint8>(family);
        const auto error = socket.value()->dump(
            request.header,
            [&](const nlmsghdr* message) {
                // The request narrows the dump by family only, so the choice of interface is made
                // here.
                if (auto address = decodeAddress(message);
                    address && (index == 0 || address->index == index)) {
                    result.append(*address);
                }
            },
            QStringLiteral("dump addresses"));
        if (error.failed()) {
            return error.error();
        }
    }
    return result;
}

QFStatus QFLinkTable::setMTU(const QString& name, quint32 mtu) {
    return changeLink(
        name, RTM_NEWLINK, QStringLiteral("set mtu of"),
        [mtu](nlmsghdr* header, ifinfomsg*) { mnl_attr_put_u32(header, IFLA_MTU, mtu); });
}

QFStatus QFLinkTable::setUp(const QString& name, bool up) {
    return changeLink(name, RTM_NEWLINK,
                      up ? QStringLiteral("bring up") : QStringLiteral("bring down"),
                      [up](nlmsghdr*, ifinfomsg* info) {
                          // `ifi_change` is the mask of flags to alter. With only IFF_UP in it,
                          // the link's other flags stay as they are, although `ifi_flags` carries
                          // zeros for them.
                          info->ifi_change = IFF_UP;
                          info->ifi_flags = up ? IFF_UP : 0;
                      });
}

QFStatus QFLinkTable::setHardwareAddress(const QString& name, const QByteArray& address) {
    return changeLink(name, RTM_NEWLINK, QStringLiteral("set hardware address of"),
                      [&address](nlmsghdr* header, ifinfomsg*) {
                          mnl_attr_put(header, IFLA_ADDRESS, static_cast<size_t>(address.size()),
                                       address.constData());
                      });
}

QFStatus QFLinkTable::setAlias(const QString& name, const QString& alias) {
    // Kept in a local because the lambda hands its bytes to libmnl, which copies them into the
    // request.
    const QByteArray text = alias.toUtf8();
    return changeLink(name, RTM_NEWLINK, QStringLiteral("set alias of"),
                      [&text](nlmsghdr* header, ifinfomsg*) {
                          mnl_attr_put_strz(header, IFLA_IFALIAS, text.constData());
                      });
}

QFStatus QFLinkTable::changeAddress(const QString& name, bool remove,
                                    const QFAddressRecord& address) {
    const int index = QFLinkTable::indexOfName(name);
    if (index == 0) {
        return noSuchInterface(name);
    }
    const int size = address.family == AF_INET ? 4 : 16;
    // An unknown family gets size 16 above but is refused by the first test. The sizes must match
    // exactly, since `size` bytes are copied from each array below; a 4-byte address marked
    // AF_INET6 would otherwise be read 12 bytes past its data.
    if ((address.family != AF_INET && address.family != AF_INET6) || address.local.size() != size ||
        (!address.peer.isEmpty() && address.peer.size() != size) || address.prefixLength < 0 ||
        address.prefixLength > size * 8) {
        return QFError::fromErrno(EINVAL, QStringLiteral("address of ") + name);
    }
    // With NLM_F_EXCL, adding an address the link already has fails with EEXIST instead of
    // altering the existing one.
    Request request(remove ? RTM_DELADDR : RTM_NEWADDR, remove ? 0 : NLM_F_CREATE | NLM_F_EXCL);
    auto* info =
        static_cast<ifaddrmsg*>(mnl_nlmsg_put_extra_header(request.header, sizeof(ifaddrmsg)));
    info->ifa_family = static_cast<quint8>(address.family);
    info->ifa_prefixlen = static_cast<quint8>(address.prefixLength);
    info->ifa_index = static_cast<unsigned>(index);
    info->ifa_scope = RT_SCOPE_UNIVERSE;
    mnl_attr_put(request.header, IFA_LOCAL, static_cast<size_t>(size), address.local.constData());
    // Without a peer both attributes carry the own address, the same form that decodeAddress reads
    // back as "no peer".
    const QByteArray& other = address.peer.isEmpty() ? address.local : address.peer;
    mnl_attr_put(request.header, IFA_ADDRESS, static_cast<size_t>(size), other.constData());
    if (address.family == AF_INET6) {
        // Duplicate address detection would hold the address back (tentative) on a fresh link.
        mnl_attr_put_u32(request.header, IFA_FLAGS, IFA_F_NODAD);
    }
    return execute(
        request,
        (remove ? QStringLiteral("delete address of ") : QStringLiteral("add address to ")) + name);
}

// The index in the link header is all the kernel needs to find the link, so `fill` adds nothing.
QFStatus QFLinkTable::deleteLink(const QString& name) {
    return changeLink(name, RTM_DELLINK, QStringLiteral("delete link"),
                      [](nlmsghdr*, ifinfomsg*) {});
}

QFStatus QFLinkTable::createVethPair(const QString& name, const QString& peer) {
    const QByteArray first = name.toLocal8Bit();
    const QByteArray second = peer.toLocal8Bit();
    // Both names are checked before anything is sent, since one request creates both ends. A name
    // of 16 bytes or more would not fit with its NUL.
    if (first.isEmpty() || second.isEmpty() || first.size() >= IFNAMSIZ ||
        second.size() >= IFNAMSIZ) {
        return QFError::fromErrno(EINVAL, QStringLiteral("create veth pair ") + name);
    }
    // Together the flags demand a new link: a name in use is an error, not a request to change
    // that link.
    Request request(RTM_NEWLINK, NLM_F_CREATE | NLM_F_EXCL);
    auto* info =
        static_cast<ifinfomsg*>(mnl_nlmsg_put_extra_header(request.header, sizeof(ifinfomsg)));
    info->ifi_family = AF_UNSPEC;
    mnl_attr_put_strz(request.header, IFLA_IFNAME, first.constData());
    // The nests go link info, then the kind "veth" and its data, then the peer. The kind tells the
    // kernel which driver is to read the data.
    nlattr* linkInfo = mnl_attr_nest_start(request.header, IFLA_LINKINFO);
    mnl_attr_put_strz(request.header, IFLA_INFO_KIND, "veth");
    nlattr* data = mnl_attr_nest_start(request.header, IFLA_INFO_DATA);
    nlattr* peerInfo = mnl_attr_nest_start(request.header, VETH_INFO_PEER);
    // The peer is described by a link header of its own, then its attributes.
    auto* peerHeader = static_cast<ifinfomsg*>(mnl_nlmsg_get_payload_tail(request.header));
    // The tail is only a position in the buffer, nothing is reserved there yet; clearing it leaves
    // index and flags at 0 for the new peer.
    std::memset(peerHeader, 0, sizeof(ifinfomsg));
    peerHeader->ifi_family = AF_UNSPEC;
    // Counts the peer's header into the message by hand, moving the tail 16 bytes on. Without this
    // the peer's name would be written over that header.
    request.header->nlmsg_len += MNL_ALIGN(sizeof(ifinfomsg));
    mnl_attr_put_strz(request.header, IFLA_IFNAME, second.constData());
    // Closing a nest records its length from its start to the current tail, so this must follow
    // the last inner attribute. The nests are closed from the inside out.
    mnl_attr_nest_end(request.header, peerInfo);
    mnl_attr_nest_end(request.header, data);
    mnl_attr_nest_end(request.header, linkInfo);
    return execute(request, QStringLiteral("create veth pair %1 and %2").arg(name, peer));
}
