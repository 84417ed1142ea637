/** @brief Blackhole twins of a tunnel's routes. */
#include "helper/system/QFBlackholeTwins.h"

#include "framework/core/QFLog.h"
#include "framework/core/addresses/QFIPAddress.h"
#include "helper/system/QFHelperChangeRecord.h"

#include <sys/socket.h>

#include <cerrno>

namespace {

// Gives a tunnel's routes a blackhole route to the same network with a metric one higher, so that
// once the tunnel's own route goes, the traffic is dropped instead of following a less specific
// route. Control runs from twinRoutesOf through twin, where twinOf decides which routes qualify,
// to removeAll, which the destructor also runs. The list m_twins, guarded by m_twinsLock, holds
// only routes added here, while the change record keeps their undo arguments for a later start.
const QString kSubsystem = QStringLiteral("routes");

// Compares the fields in which results of twinOf can differ; the rest are the same in each.
bool sameTwin(const QFKernelRoute& one, const QFKernelRoute& other) {
    return one.family == other.family && one.destination == other.destination &&
           one.prefixLength == other.prefixLength && one.metric == other.metric;
}

QString networkText(const QFKernelRoute& route) {
    return QStringLiteral("%1/%2")
        .arg(QFIPAddress::addressTextWithBytes(route.destination))
        .arg(route.prefixLength);
}

/// The route tool's arguments that delete `twin` (the next start runs them when it is left).
QStringList undoArguments(const QFKernelRoute& twin) {
    return {QStringLiteral("delete"),
            twin.family == AF_INET6 ? QStringLiteral("-inet6") : QStringLiteral("-inet"),
            QStringLiteral("-net"), networkText(twin), QStringLiteral("-blackhole")};
}

} // namespace

QFBlackholeTwins::~QFBlackholeTwins() {
    removeAll();
}

std::optional<QFKernelRoute> QFBlackholeTwins::twinOf(const QFKernelRoute& tunnelRoute) {
    // The highest metric is refused because adding one would wrap it to 0, no longer behind the
    // tunnel's route.
    if (tunnelRoute.blackhole || tunnelRoute.reject || tunnelRoute.interfaceScoped ||
        tunnelRoute.cloned || tunnelRoute.metric == UINT32_MAX) {
        return std::nullopt;
    }
    const QByteArray& destination = tunnelRoute.destination;
    if (tunnelRoute.family == AF_INET6 && destination.size() == 16) {
        const auto first = static_cast<unsigned char>(destination.at(0));
        // Two bits of this byte complete the ten-bit prefix: fe9f:: gives 0x9f & 0xc0 = 0x80 and
        // is skipped, fec0:: gives 0xc0 and gets a twin.
        const auto second = static_cast<unsigned char>(destination.at(1));
        // fe80::/10 and ff00::/8: every link has its own.
        if (first == 0xff || (first == 0xfe && (second & 0xc0) == 0x80)) {
            return std::nullopt;
        }
    } else if (tunnelRoute.family != AF_INET || destination.size() != 4) {
        return std::nullopt;
    }
    QFKernelRoute twin;
    twin.family = tunnelRoute.family;
    twin.destination = destination;
    twin.prefixLength = tunnelRoute.prefixLength;
    twin.blackhole = true;
    // The lower metric wins between equal prefixes: a tunnel route at 50 stays ahead of its twin
    // at 51.
    twin.metric = tunnelRoute.metric + 1;
    return twin;
}

void QFBlackholeTwins::twin(const QFKernelRoute& tunnelRoute) {
    const std::optional<QFKernelRoute> twin = twinOf(tunnelRoute);
    if (!twin) {
        return;
    }
    std::scoped_lock lock(m_twinsLock);
    // A repeated add would fail with EEXIST, and the failure path would then forget the record of
    // a twin still installed.
    for (const QFKernelRoute& existing : m_twins) {
        if (sameTwin(existing, *twin)) {
            return;
        }
    }
    const QStringList undo = undoArguments(*twin);
    // Recorded before the add, so that a process ending between the two leaves no unrecorded
    // route.
    QFHelperChangeRecord::recordRoute(undo);
    if (const QFStatus added = QFKernelRoutes::add(*twin); added.failed()) {
        QFHelperChangeRecord::forgetRoute(undo);
        // One the host already had catches the traffic as well; it is not ours to remove.
        if (added.error().code != EEXIST) {
            QFLog::warning(kSubsystem, QStringLiteral("blackhole twin of %1: %2")
                                           .arg(networkText(*twin), added.error().message));
        }
        return;
    }
    m_twins.append(*twin);
}

void QFBlackholeTwins::twinRoutesOf(int index) {
    for (const int family : {AF_INET, AF_INET6}) {
        const QFResult<QList<QFKernelRoute>> routes = QFKernelRoutes::dump(family);
        if (!routes) {
            QFLog::warning(kSubsystem, routes.error().message);
            continue;
        }
        for (const QFKernelRoute& route : routes.value()) {
            if (route.interfaceIndex == index) {
                twin(route);
            }
        }
    }
}

void QFBlackholeTwins::removeAll() {
    std::scoped_lock lock(m_twinsLock);
    for (const QFKernelRoute& twin : m_twins) {
        const QFStatus removed = QFKernelRoutes::remove(twin);
        // ESRCH means the route is already gone, so its record is dropped as after a removal.
        if (removed.failed() && removed.error().code != ESRCH) {
            QFLog::warning(kSubsystem, QStringLiteral("blackhole twin of %1: %2")
                                           .arg(networkText(twin), removed.error().message));
            continue; // left on the record for the next start
        }
        QFHelperChangeRecord::forgetRoute(undoArguments(twin));
    }
    m_twins.clear();
}

int QFBlackholeTwins::count() const {
    std::scoped_lock lock(m_twinsLock);
    return static_cast<int>(m_twins.size());
}
