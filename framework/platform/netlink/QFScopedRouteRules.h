/** @brief The policy rules that steer traffic bound to an interface into its scoped route table. */
#pragma once

#include "framework/core/QFError.h"

#include <QByteArray>
#include <QList>
#include <QString>

#include <optional>

struct nlmsghdr;

/// One routing policy rule as the kernel reports it (only the parts the scoped tables use).
struct QFRouteRule {
    int family = 0; ///< AF_INET or AF_INET6
    quint32 priority = 0;
    quint32 table = 0;
    int protocol = 0;        ///< who added it; ours carry QFScopedRouteRules::kProtocol
    QString outputInterface; ///< "oif" selector; empty when the rule has none
    QByteArray source;       ///< "from" selector, 4 or 16 bytes; empty when the rule has none
    int sourcePrefixLength = 0;
};

/// Linux keeps interface-scoped routes in a table of their own per interface
/// (kTableBase + interface index). A table is consulted only through the rules kept here: one
/// for traffic whose output interface is bound to the interface (SO_BINDTODEVICE, IP_PKTINFO, a
/// route look-up with "oif"), one per own address of the interface for traffic bound to that
/// source address. Unbound traffic never reaches a scoped table, so a scoped route cannot carry
/// it, even when the main table has no route at all.
///
/// Rules are kept per family while their table holds routes: `sync` after adding a scoped route
/// makes them match the interface's current name and addresses, and also drops our rules whose
/// interface is gone (the kernel removes a vanished interface's routes but leaves its rules);
/// `remove` after the table's last route went. Every call opens its own netlink socket; the
/// caller serialises changes of one table with the changes of its routes.
class QFScopedRouteRules {
public:
    /// Rule protocol number of our own: tells our rules apart from everyone else's.
    static constexpr int kProtocol = 97;
    /// Before the main table's rule (32766), after the local table's (0).
    static constexpr quint32 kPriority = 32000;
    /// Scoped table ids: kTableBase + interface index, below the kernel's reserved ids.
    static constexpr quint32 kTableBase = 0x10000000;
    static constexpr quint32 kTableLimit = 0x7fffffff;

    /// The scoped table of the interface with `interfaceIndex` (> 0).
    static quint32 tableForInterface(int interfaceIndex);
    /// The interface index of a scoped table; nothing for any other table.
    static std::optional<int> interfaceOfTable(quint32 table);

    /// Makes the rules of `family` for the interface with `interfaceIndex` match its current name
    /// and addresses (IPv6 link-local addresses left out: they name no single link).
    [[nodiscard]] static QFStatus sync(int family, int interfaceIndex);
    /// Removes every rule of `family` that leads into the interface's scoped table.
    [[nodiscard]] static QFStatus remove(int family, int interfaceIndex);
    /// Removes, in both families, our rules that a vanished interface left: those whose table's
    /// interface is gone, and those of a table whose interface index now belongs to a link of
    /// another name that has no rule of its own there (the index was given to a new link, which
    /// must not inherit the old one's rules). Answers the rules removed; a failure stops the walk.
    static QFResult<QList<QFRouteRule>> removeOrphans();

    /// The rules of `family` in the kernel's order.
    static QFResult<QList<QFRouteRule>> dump(int family);

    /// Decodes one RTM_NEWRULE message, validating each attribute; nothing when it cannot be read.
    /// Exposed for the fuzz target.
    static std::optional<QFRouteRule> decode(const nlmsghdr* message);
};
