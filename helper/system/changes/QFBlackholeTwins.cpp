/** @brief Blackhole twins of a tunnel's routes. */
#include "helper/system/changes/QFBlackholeTwins.h"

#include "framework/core/addresses/QFIPAddress.h"
#include "helper/system/changes/QFHelperChangeRecord.h"

#include <sys/socket.h>

namespace {

// The metric is part of the identity: twins of one network for two tunnels differ only there and
// must stay separate entries. The blackhole flag needs no comparison, as twinOf sets it on each
// twin.
bool sameTwin(const QFKernelRoute& one, const QFKernelRoute& other) {
    return one.family == other.family && one.destination == other.destination &&
           one.prefixLength == other.prefixLength && one.metric == other.metric;
}

} // namespace

QFBlackholeTwins::~QFBlackholeTwins() {
    // Nothing may leave a destructor: a twin not removed here stays on the change record, and
    // the next start's clean-up takes it away.
    try {
        std::scoped_lock lock(m_twinsLock);
        removeAllLocked();
    } catch (...) {
        // Only an allocation can fail here; the record keeps what was not removed.
    }
}

std::optional<QFKernelRoute> QFBlackholeTwins::twinOf(const QFKernelRoute& tunnelRoute,
                                                      quint32 metric) {
    // The kernel prefers the lower metric, so a twin at or below the route's own could drop
    // traffic while the tunnel is up. For interface index 7 the twin's metric is 2000000007: a
    // route of metric 50 gets a twin, one of metric 2000000007 gets none.
    if (tunnelRoute.blackhole || tunnelRoute.reject || tunnelRoute.interfaceScoped ||
        tunnelRoute.cloned || metric <= tunnelRoute.metric) {
        return std::nullopt;
    }
    const QByteArray& destination = tunnelRoute.destination;
    if (tunnelRoute.family == AF_INET6 && destination.size() == 16) {
        // The mask keeps the top two bits of the second byte, so fe80 to febf are left out as
        // link-local while fec0 is not.
        const auto first = static_cast<unsigned char>(destination.at(0));
        const auto second = static_cast<unsigned char>(destination.at(1));
        // fe80::/10 and ff00::/8: every link has its own.
        if (first == 0xff || (first == 0xfe && (second & 0xc0) == 0x80)) {
            return std::nullopt;
        }
    } else if (tunnelRoute.family != AF_INET || destination.size() != 4) {
        return std::nullopt;
    }
    // Neither gateway nor interface is filled in: a twin bound to the tunnel's device would go
    // with it, just when it is needed.
    QFKernelRoute twin;
    twin.family = tunnelRoute.family;
    twin.destination = destination;
    twin.prefixLength = tunnelRoute.prefixLength;
    twin.blackhole = true;
    twin.metric = metric;
    return twin;
}

// The two lists differ only in the verb, so the delete names the same network and metric as the
// add, and the metric tells this twin from another tunnel's.
QStringList QFBlackholeTwins::arguments(bool add, const QFKernelRoute& twin) {
    return {QStringLiteral("-n"),
            add ? QStringLiteral("add") : QStringLiteral("delete"),
            twin.family == AF_INET6 ? QStringLiteral("-inet6") : QStringLiteral("-inet"),
            QStringLiteral("-net"),
            QStringLiteral("%1/%2")
                .arg(QFIPAddress::addressTextWithBytes(twin.destination))
                .arg(twin.prefixLength),
            QStringLiteral("-blackhole"),
            QStringLiteral("-metric"),
            QString::number(twin.metric)};
}

void QFBlackholeTwins::add(Twin& twin) {
    // A blackhole the host had already catches the traffic as well, but it is not ours to delete.
    twin.installed =
        QFHelperChangeRecord::addRoute(arguments(true, twin.route), arguments(false, twin.route));
}

void QFBlackholeTwins::twin(const QFKernelRoute& tunnelRoute, quint32 metric) {
    const std::optional<QFKernelRoute> route = twinOf(tunnelRoute, metric);
    if (!route) {
        return;
    }
    std::scoped_lock lock(m_twinsLock);
    for (Twin& known : m_twins) {
        if (sameTwin(known.route, *route)) {
            if (!known.installed) {
                add(known);
            }
            return;
        }
    }
    // The entry is kept even when the add fails, with `installed` false, so that a later call can
    // find it and try again.
    Twin added{*route};
    add(added);
    m_twins.append(added);
}

// The caller holds `m_twinsLock`, which is not recursive. Entries stay in the list for restoreAll,
// and a twin whose delete failed keeps `installed` true, so the next removal tries it again.
void QFBlackholeTwins::removeAllLocked() {
    for (Twin& twin : m_twins) {
        if (twin.installed && QFHelperChangeRecord::deleteRoute(arguments(false, twin.route))) {
            twin.installed = false;
        }
    }
}

void QFBlackholeTwins::removeAll() {
    std::scoped_lock lock(m_twinsLock);
    removeAllLocked();
}

void QFBlackholeTwins::restoreAll() {
    std::scoped_lock lock(m_twinsLock);
    for (Twin& twin : m_twins) {
        if (!twin.installed) {
            add(twin);
        }
    }
}

// Answers from the `installed` flags without asking the kernel: a twin that someone else deleted
// is still listed, so comparing this list with the table shows the loss.
QList<QStringList> QFBlackholeTwins::inPlace() const {
    std::scoped_lock lock(m_twinsLock);
    QList<QStringList> found;
    for (const Twin& twin : m_twins) {
        if (twin.installed) {
            found.append(arguments(true, twin.route));
        }
    }
    return found;
}
