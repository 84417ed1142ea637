/** @brief The policy rules that steer traffic bound to an interface into its scoped route table. */
#include "framework/platform/netlink/QFScopedRouteRules.h"

#include "framework/platform/netlink/QFLinkTable.h"
#include "framework/platform/netlink/QFNetlinkAttributes.h"
#include "framework/platform/netlink/QFNetlinkSocket.h"

#include <libmnl/libmnl.h>
#include <linux/fib_rules.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>

#include <array>
#include <cerrno>
#include <map>
#include <set>

namespace {

// Builds, reads and removes the kernel policy rules that lead traffic into per-interface tables,
// over netlink. Reading runs through dump, which passes each answer to decode; writing runs
// through change, one request and one socket per rule. sync, remove and removeOrphans compare a
// fresh dump with the links and addresses of the moment and send just the differences. They share
// no state in memory: a rule counts as theirs by its protocol number, and its table id gives the
// interface index. An address size of 0 marks a family that is not handled.
int addressSize(int family) {
    return family == AF_INET ? 4 : family == AF_INET6 ? 16 : 0;
}

// Matches fe80::/10. The mask 0xc0 keeps the top two bits of the second byte, so fe80 to febf
// match, while fec0 does not.
bool isIPv6LinkLocal(const QByteArray& address) {
    return address.size() == 16 && static_cast<unsigned char>(address[0]) == 0xfe &&
           (static_cast<unsigned char>(address[1]) & 0xc0) == 0x80;
}

// Leaves the protocol out of the comparison, so callers must first make sure that the rule is one
// of ours.
bool sameSelectors(const QFRouteRule& a, const QFRouteRule& b) {
    return a.family == b.family && a.table == b.table && a.priority == b.priority &&
           a.outputInterface == b.outputInterface && a.source == b.source &&
           a.sourcePrefixLength == b.sourcePrefixLength;
}

// Adding and deleting send the same attributes, so a rule taken from a dump can be handed back
// unchanged to name the rule to delete.
QFStatus change(const QFRouteRule& rule, bool remove) {
    const QString operation =
        remove ? QStringLiteral("delete routing rule") : QStringLiteral("add routing rule");
    alignas(nlmsghdr) std::array<char, QFNetlinkSocket::kRequestSize> buffer{};
    nlmsghdr* header = mnl_nlmsg_put_header(buffer.data());
    header->nlmsg_type = remove ? RTM_DELRULE : RTM_NEWRULE;
    // With NLM_F_EXCL the kernel answers EEXIST for a rule that is already there instead of adding
    // a second copy; sync counts on that answer.
    header->nlmsg_flags = remove ? 0 : NLM_F_CREATE | NLM_F_EXCL;
    auto* message =
        static_cast<fib_rule_hdr*>(mnl_nlmsg_put_extra_header(header, sizeof(fib_rule_hdr)));
    message->family = static_cast<quint8>(rule.family);
    message->action = FR_ACT_TO_TBL;
    message->table = RT_TABLE_UNSPEC; // the id does not fit 8 bits: FRA_TABLE carries it
    mnl_attr_put_u32(header, FRA_TABLE, rule.table);
    mnl_attr_put_u32(header, FRA_PRIORITY, rule.priority);
    mnl_attr_put_u8(header, FRA_PROTOCOL, static_cast<quint8>(rule.protocol));
    // An empty selector is left out of the request, and a rule without that attribute does not
    // restrict its match by it.
    if (!rule.outputInterface.isEmpty()) {
        const QByteArray name = rule.outputInterface.toLatin1();
        mnl_attr_put_strz(header, FRA_OIFNAME, name.constData());
    }
    if (!rule.source.isEmpty()) {
        message->src_len = static_cast<quint8>(rule.sourcePrefixLength);
        mnl_attr_put(header, FRA_SRC, static_cast<size_t>(rule.source.size()),
                     rule.source.constData());
    }
    auto socket = QFNetlinkSocket::open();
    if (!socket) {
        return socket.error();
    }
    return socket.value()->execute(header, operation);
}

} // namespace

// Interface 3 gets table 0x10000003. The index is not checked here; sync refuses 0 and below
// before it gets this far.
quint32 QFScopedRouteRules::tableForInterface(int interfaceIndex) {
    return kTableBase + static_cast<quint32>(interfaceIndex);
}

// The base itself is excluded because interface indexes start at 1: 0x10000003 gives 3, 0x10000000
// gives nothing, and neither does the main table, 254.
std::optional<int> QFScopedRouteRules::interfaceOfTable(quint32 table) {
    if (table <= kTableBase || table > kTableLimit) {
        return std::nullopt;
    }
    return static_cast<int>(table - kTableBase);
}

std::optional<QFRouteRule> QFScopedRouteRules::decode(const nlmsghdr* message) {
    if (message->nlmsg_type != RTM_NEWRULE ||
        message->nlmsg_len < mnl_nlmsg_size(sizeof(fib_rule_hdr))) {
        return std::nullopt;
    }
    const auto* header = static_cast<const fib_rule_hdr*>(mnl_nlmsg_get_payload(message));
    const int size = addressSize(header->family);
    // The prefix may not be longer than the address: at most 32 bits for IPv4 and 128 for IPv6. A
    // size of 0 turns away rules of other families.
    if (size == 0 || header->src_len > size * 8) {
        return std::nullopt;
    }
    QFNetlinkAttributes table;
    if (!table.parse(message, sizeof(fib_rule_hdr))) {
        return std::nullopt;
    }
    QFRouteRule rule;
    rule.family = header->family;
    rule.priority = QFNetlinkAttributes::u32(table.get(FRA_PRIORITY)).value_or(0);
    // The 8-bit header field serves only when the attribute is absent or unreadable, since ids
    // above 255 do not fit in it.
    rule.table = QFNetlinkAttributes::u32(table.get(FRA_TABLE)).value_or(header->table);
    // A missing or malformed protocol leaves 0, which differs from kProtocol, so such a rule is
    // never taken for one of ours.
    if (const nlattr* protocol = table.get(FRA_PROTOCOL);
        protocol != nullptr && mnl_attr_validate(protocol, MNL_TYPE_U8) >= 0) {
        rule.protocol = mnl_attr_get_u8(protocol);
    }
    if (const nlattr* name = table.get(FRA_OIFNAME);
        name != nullptr && mnl_attr_validate(name, MNL_TYPE_NUL_STRING) >= 0) {
        rule.outputInterface = QString::fromLatin1(mnl_attr_get_str(name));
    }
    if (const nlattr* source = table.get(FRA_SRC); source != nullptr) {
        // A source of the wrong length rejects the whole rule; kept without its source, it would
        // look like a rule that matches more traffic.
        if (mnl_attr_get_payload_len(source) != static_cast<unsigned>(size)) {
            return std::nullopt;
        }
        rule.source = QFNetlinkAttributes::payload(source);
        rule.sourcePrefixLength = header->src_len;
    }
    return rule;
}

QFResult<QList<QFRouteRule>> QFScopedRouteRules::dump(int family) {
    if (addressSize(family) == 0) {
        return QFError::fromErrno(EINVAL, QStringLiteral("dump routing rules"));
    }
    auto socket = QFNetlinkSocket::open();
    if (!socket) {
        return socket.error();
    }
    alignas(nlmsghdr) std::array<char, QFNetlinkSocket::kRequestSize> buffer{};
    nlmsghdr* header = mnl_nlmsg_put_header(buffer.data());
    header->nlmsg_type = RTM_GETRULE;
    auto* message =
        static_cast<fib_rule_hdr*>(mnl_nlmsg_put_extra_header(header, sizeof(fib_rule_hdr)));
    message->family = static_cast<quint8>(family);
    QList<QFRouteRule> rules;
    const auto error = socket.value()->dump(
        header,
        [&](const nlmsghdr* answer) {
            // Messages that decode cannot read are skipped and do not fail the dump.
            if (auto rule = decode(answer)) {
                rules.append(*rule);
            }
        },
        QStringLiteral("dump routing rules"));
    if (error.failed()) {
        return error.error();
    }
    return rules;
}

QFStatus QFScopedRouteRules::sync(int family, int interfaceIndex) {
    const int size = addressSize(family);
    const QString name = QFLinkTable::nameOfIndex(interfaceIndex);
    if (size == 0 || interfaceIndex <= 0 || name.isNull()) {
        return QFError::fromErrno(
            ENODEV, QStringLiteral("scope routes to interface %1").arg(interfaceIndex));
    }
    auto addresses = QFLinkTable::addresses(interfaceIndex);
    if (!addresses) {
        return addresses.error();
    }
    auto links = QFLinkTable::links();
    if (!links) {
        return links.error();
    }
    auto existing = dump(family);
    if (!existing) {
        return existing.error();
    }
    std::set<int> liveIndexes;
    for (const QFLinkRecord& link : links.value()) {
        liveIndexes.insert(link.index);
    }

    QFRouteRule base;
    base.family = family;
    base.priority = kPriority;
    base.table = tableForInterface(interfaceIndex);
    base.protocol = kProtocol;
    QList<QFRouteRule> wanted;
    QFRouteRule byInterface = base;
    byInterface.outputInterface = name;
    wanted.append(byInterface);
    for (const QFAddressRecord& address : addresses.value()) {
        if (address.family != family || address.local.size() != size ||
            isIPv6LinkLocal(address.local)) {
            continue;
        }
        QFRouteRule bySource = base;
        bySource.source = address.local;
        // The full length, 32 or 128 bits, makes the rule match this one address and not its
        // network.
        bySource.sourcePrefixLength = size * 8;
        wanted.append(bySource);
    }

    // A failed change does not stop the rest; the first error is kept and returned at the end.
    QFStatus firstError;
    for (const QFRouteRule& rule : existing.value()) {
        if (rule.protocol != kProtocol) {
            continue;
        }
        const std::optional<int> owner = interfaceOfTable(rule.table);
        bool drop = false;
        if (rule.table == base.table) {
            bool isWanted = false;
            // Each match is struck from the list, so what remains after the loop is exactly what
            // must be added. A second identical rule finds no entry left and is dropped.
            for (qsizetype i = 0; i < wanted.size(); ++i) {
                if (sameSelectors(rule, wanted[i])) {
                    wanted.removeAt(i); // present already
                    isWanted = true;
                    break;
                }
            }
            drop = !isWanted;
        } else {
            // Left by an interface that is gone, or by an earlier interface of the same name.
            drop = !owner || liveIndexes.count(*owner) == 0 || rule.outputInterface == name;
        }
        if (drop) {
            if (const QFStatus error = change(rule, true); error.failed() && firstError.ok()) {
                firstError = error;
            }
        }
    }
    for (const QFRouteRule& rule : wanted) {
        auto error = change(rule, false);
        // Another process may have added the same rule meanwhile.
        if (error.failed() && error.error().code != EEXIST && firstError.ok()) {
            firstError = error;
        }
    }
    return firstError;
}

// Does not look at links or addresses, so it also works after the interface has gone.
QFStatus QFScopedRouteRules::remove(int family, int interfaceIndex) {
    auto existing = dump(family);
    if (!existing) {
        return existing.error();
    }
    const quint32 table = tableForInterface(interfaceIndex);
    QFStatus firstError;
    for (const QFRouteRule& rule : existing.value()) {
        if (rule.protocol == kProtocol && rule.table == table) {
            auto error = change(rule, true);
            // ENOENT means that the rule went between the dump and this request, which is the
            // result wanted.
            if (error.failed() && error.error().code != ENOENT && firstError.ok()) {
                firstError = error;
            }
        }
    }
    return firstError;
}

// On a failure the caller gets the error without the list, though rules deleted before it stay
// deleted.
QFResult<QList<QFRouteRule>> QFScopedRouteRules::removeOrphans() {
    auto links = QFLinkTable::links();
    if (!links) {
        return links.error();
    }
    std::map<int, QString> liveNames;
    for (const QFLinkRecord& link : links.value()) {
        liveNames[link.index] = link.name;
    }
    QList<QFRouteRule> removed;
    for (const int family : {AF_INET, AF_INET6}) {
        auto existing = dump(family);
        if (!existing) {
            return existing.error();
        }
        // Tables whose live interface has a rule of its own name: they are that link's.
        std::set<quint32> claimed;
        for (const QFRouteRule& rule : existing.value()) {
            const std::optional<int> owner = interfaceOfTable(rule.table);
            // The count check comes first, so the look-up by index below never inserts an empty
            // name for a vanished link.
            if (rule.protocol == kProtocol && owner && liveNames.count(*owner) != 0 &&
                rule.outputInterface == liveNames[*owner]) {
                claimed.insert(rule.table);
            }
        }
        for (const QFRouteRule& rule : existing.value()) {
            const std::optional<int> owner = interfaceOfTable(rule.table);
            // Unlike sync, this leaves alone a rule of ours whose table is outside the scoped
            // range.
            if (rule.protocol != kProtocol || !owner) {
                continue;
            }
            const bool live = liveNames.count(*owner) != 0;
            // A table of a live link with no rule of its name, but rules of another name: the
            // link that named them is gone. A live table with source rules only is left alone:
            // nothing tells whose they are.
            bool orphan = !live;
            if (live && claimed.count(rule.table) == 0) {
                // In an unclaimed table any interface name is a foreign one. If index 5 was tun0
                // and is now eth1, one "oif tun0" rule makes all our rules of table 0x10000005
                // orphans, those by source included.
                for (const QFRouteRule& other : existing.value()) {
                    orphan |= other.protocol == kProtocol && other.table == rule.table &&
                              !other.outputInterface.isEmpty();
                }
            }
            if (!orphan) {
                continue;
            }
            const QFStatus error = change(rule, true);
            if (error.failed() && error.error().code != ENOENT) {
                return error.error();
            }
            // A rule that was already gone (ENOENT) is listed as well.
            removed.append(rule);
        }
    }
    return removed;
}
