/** @brief The metric of a route into a tunnel, and whether such a route carries its network. */
#include "helper/system/changes/QFTunnelRouteMetric.h"

#include "framework/platform/netlink/QFLinkTable.h"
#include "helper/system/changes/QFBlackholeTwins.h"

#include <QHash>

#include <algorithm>

#include <sys/socket.h>

// Reads which routes the kernel already holds for given networks and works out from them which
// metric a tunnel's route can take. The lists come back in the order of the networks asked for,
// one per network. Each can then be searched for a free metric or asked whether a route at some
// metric wins, without reading the kernel again, so the answers are as old as that reading. The
// holder that blocks a search can be put into words for a message.
QFResult<QList<QList<QFTunnelRouteMetric::Holder>>>
QFTunnelRouteMetric::holdersOf(const QList<QFKernelRoute>& networks) {
    QList<QList<Holder>> holders(networks.size());
    QHash<int, QList<QFKernelRoute>> tables; // by family, read once each
    QHash<int, QFLinkRecord> links;          // by index, read once when a route names one
    bool linksRead = false;
    for (qsizetype i = 0; i < networks.size(); ++i) {
        const QFKernelRoute& network = networks.at(i);
        if (!tables.contains(network.family)) {
            auto table = QFKernelRoutes::dump(network.family);
            if (!table) {
                return table.error();
            }
            tables.insert(network.family, table.value());
        }
        for (const QFKernelRoute& route : tables.value(network.family)) {
            if (route.cloned || route.interfaceScoped || route.destination != network.destination ||
                route.prefixLength != network.prefixLength) {
                continue;
            }
            Holder holder;
            holder.metric = route.metric;
            holder.discards = route.blackhole || route.reject;
            if (route.interfaceIndex > 0 && !holder.discards) {
                if (!linksRead) {
                    // Set before the reading, so a failed one is not repeated for each route.
                    // Links then stay unnamed and count as the host's, not as tunnels.
                    linksRead = true;
                    if (auto all = QFLinkTable::links()) {
                        for (const QFLinkRecord& link : all.value()) {
                            links.insert(link.index, link);
                        }
                    }
                }
                const QFLinkRecord link = links.value(route.interfaceIndex);
                holder.interfaceName = link.name;
                holder.intoTunnel = link.kind == QStringLiteral("tun");
            }
            holders[i].append(holder);
        }
    }
    return holders;
}

// With tunnels at 50 and 51, a search from 50 gives 52. With the host's route at 51 it stops
// there, since any higher metric would lose to that route.
std::optional<quint32> QFTunnelRouteMetric::freeMetric(const QList<Holder>& holders,
                                                       Holder* inTheWay, quint32 from) {
    // Twins sit at their own base and above: never in the way, and never reached.
    const quint32 ceiling = QFBlackholeTwins::metricForInterface(0);
    for (quint32 metric = from; metric < ceiling; ++metric) {
        const auto held = std::find_if(holders.cbegin(), holders.cend(), [&](const Holder& holder) {
            return holder.metric == metric;
        });
        if (held == holders.cend()) {
            return metric;
        }
        if (!held->intoTunnel) {
            if (inTheWay != nullptr) {
                *inTheWay = *held;
            }
            return std::nullopt;
        }
    }
    // Nothing was free below the ceiling; `inTheWay` is left untouched.
    return std::nullopt;
}

// Lower metrics win: a host route at 100 defeats 101, but not 50. An equal metric does not count
// against it.
bool QFTunnelRouteMetric::carries(const QList<Holder>& holders, quint32 metric) {
    return std::none_of(holders.cbegin(), holders.cend(), [&](const Holder& holder) {
        return holder.metric < metric && !holder.intoTunnel;
    });
}

QString QFTunnelRouteMetric::describe(const Holder& inTheWay) {
    if (inTheWay.discards) {
        return QStringLiteral("the host discards its traffic with a route of its own");
    }
    if (inTheWay.interfaceName.isEmpty()) {
        return QStringLiteral("the host holds it with a route of its own");
    }
    return QStringLiteral("the host routes it itself through ") + inTheWay.interfaceName;
}
