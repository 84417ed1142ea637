/** @brief What a link loses when it is taken down, kept and put back when it comes up again. */
#pragma once

#include "framework/core/QFError.h"
#include "framework/platform/netlink/QFKernelRoutes.h"

#include <QList>
#include <QString>

#include <optional>

/// Taking a link down drops every route through it, and its IPv6 addresses with them; bringing
/// it up again gives back only the routes of its IPv4 networks. A host whose network manager
/// configures the link anew is not harmed, but without one (or before it acts) the link would
/// come back without its default route. So the routes through the link are kept before it goes
/// down and the missing ones added after it is up, and the kernel is asked to keep the link's
/// IPv6 addresses while it is down (its "keep_addr_on_down" setting, put back afterwards).
///
/// Class operations; any thread; each reads and changes the caller's network namespace.
class QFLinkConfiguration {
public:
    struct Kept {
        int index = 0;
        QList<QFKernelRoute> routes;
        /// The link's own "keep_addr_on_down" before it was set; none when it has none (no IPv6).
        std::optional<QByteArray> keepAddressesOnDown;
    };

    /// Takes the link `name` down, keeping what it loses by it.
    static QFResult<Kept> takeDown(const QString& name);
    /// Brings the link `name` up and puts back what it lost when `kept` was made. Routes that are
    /// there already count as put back.
    [[nodiscard]] static QFStatus bringUp(const QString& name, const std::optional<Kept>& kept);
};
