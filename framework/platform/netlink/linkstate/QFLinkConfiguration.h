/** @brief What a link loses when it is taken down, kept and put back when it comes up again. */
#pragma once

#include "framework/core/QFError.h"
#include "framework/platform/netlink/linkstate/QFLinkRoutingSnapshot.h"

#include <QByteArray>
#include <QList>
#include <QString>

#include <optional>

/// Taking a link down drops every route through it, in every table, its configured neighbours and
/// its IPv6 addresses; bringing it up again gives back only what the kernel makes itself (the
/// routes of its addresses). A host whose network manager configures the link anew is not
/// harmed, but without one (or before it acts) the link would come back without its default
/// route, a policy rule would point at an empty table, and so on. So what the link loses is
/// kept before it goes down (QFLinkRoutingSnapshot) and put back once it is up, and the kernel
/// is asked to keep the link's IPv6 addresses while it is down (its "keep_addr_on_down"
/// setting, set back afterwards).
///
/// Class operations; any thread; each reads and changes the caller's network namespace.
class QFLinkConfiguration {
public:
    struct Kept {
        QString name;
        int index = 0;
        QFLinkRoutingSnapshot routing;
        /// The link's own "keep_addr_on_down" before it was set; none when it has none (no IPv6).
        std::optional<QByteArray> keepAddressesOnDown;
    };

    /// Takes the link `name` down, keeping what it loses by it. Not taken down when that cannot
    /// be read: it could not come back whole.
    static QFResult<Kept> takeDown(const QString& name);
    /// Brings the link `name` up and sets its "keep_addr_on_down" back; what it lost is put back
    /// by `putBack`.
    [[nodiscard]] static QFStatus bringUp(const QString& name, const std::optional<Kept>& kept);
    /// Puts back what the links of `kept` lost, once they are all up: a multipath route over two
    /// of them needs both. A link that is down again, or of that name with another index now
    /// (another link), gets nothing. What could not be put back is logged, and returned.
    static QList<QFError> putBack(const QList<Kept>& kept);
};
