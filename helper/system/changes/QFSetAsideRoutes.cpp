/** @brief The host's routes the helper took away for a connection, kept to be put back as they
 *  were. */
#include "helper/system/changes/QFSetAsideRoutes.h"

#include "framework/core/QFLog.h"
#include "framework/core/QFPaths.h"
#include "framework/host/QFRoute.h"
#include "framework/host/QFRoutingTable.h"
#include "framework/platform/netlink/QFLinkTable.h"
#include "framework/platform/netlink/linkstate/QFLinkRoutingSnapshot.h"
#include "framework/platform/process/QFToolArguments.h"
#include "helper/system/changes/QFHelperStateFile.h"

#include <QDateTime>
#include <QVariantMap>

#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <functional>
#include <mutex>

namespace {

const QString kSubsystem = QStringLiteral("set-aside-routes");
const QString kRoutes = QStringLiteral("Routes");
const QString kOwner = QStringLiteral("Owner");
const QString kRequest = QStringLiteral("Request");
const QString kLinks = QStringLiteral("Links");
const QString kSetAsideAt = QStringLiteral("SetAsideAt");

std::mutex& recordLock() {
    static std::mutex lock; // orders every read-change-write of the record file
    return lock;
}

/// One route on record: its owner, the request that adds it back, the names its links had
/// ("index" → name), so that a link index given to another link meanwhile is noticed, and when
/// it was set aside (seconds since the epoch), so that a route that expires keeps its end.
struct Kept {
    QString owner;
    QByteArray request;
    QVariantMap links;
    qint64 setAsideAt = 0;
};

QList<Kept> load() {
    QList<Kept> kept;
    for (const QVariant& entry :
         QFHelperStateFile::read(QFSetAsideRoutes::path(), kSubsystem).value(kRoutes).toList()) {
        const QVariantMap map = entry.toMap();
        if (map.value(kRequest).typeId() == QMetaType::QByteArray) {
            kept.append({map.value(kOwner).toString(), map.value(kRequest).toByteArray(),
                         map.value(kLinks).toMap(), map.value(kSetAsideAt).toLongLong()});
        }
    }
    return kept;
}

QFStatus save(const QList<Kept>& kept) {
    QVariantList list;
    for (const Kept& route : kept) {
        list.append(QVariantMap{{kOwner, route.owner},
                                {kRequest, route.request},
                                {kLinks, route.links},
                                {kSetAsideAt, route.setAsideAt}});
    }
    return QFHelperStateFile::write(QFSetAsideRoutes::path(),
                                    list.isEmpty() ? QVariantMap() : QVariantMap{{kRoutes, list}});
}

/// Changes the record under its lock with `change`; a record that cannot be written is logged,
/// and its failure returned.
QFStatus update(const std::function<void(QList<Kept>&)>& change) {
    QFStatus saved;
    {
        std::scoped_lock lock(recordLock());
        QList<Kept> kept = load();
        change(kept);
        saved = save(kept);
    }
    if (saved.failed()) {
        QFLog::warning(kSubsystem, saved.error().message);
    }
    return saved;
}

bool sameRoute(const QFKernelRoute& held, const QFRoute& route) {
    const QFIPNetwork& network = *route.getNetwork();
    const int family = network.ipVersion() == 6 ? AF_INET6 : AF_INET;
    const QByteArray gateway = route.getGateway()
                                   ? QFToolArguments::parseAddress(route.getGateway()->address())
                                   : QByteArray();
    const int index = route.interface().isEmpty() ? 0 : QFLinkTable::indexOfName(route.interface());
    return held.family == family &&
           held.destination == QFToolArguments::parseAddress(network.address()) &&
           held.prefixLength == network.prefix() && held.gateway == gateway &&
           held.interfaceScoped == route.interfaceScoped() &&
           (held.reject || held.blackhole) == route.rejected() &&
           (index == 0 || held.interfaceIndex == index);
}

/// Takes one entry equal to `route` off `kept`.
void forget(QList<Kept>& kept, const Kept& route) {
    const auto found = std::find_if(kept.cbegin(), kept.cend(), [&](const Kept& held) {
        return held.owner == route.owner && held.request == route.request;
    });
    if (found != kept.cend()) {
        kept.erase(found);
    }
}

/// True when every link the route went through still has the name it had then.
bool linksUnchanged(const QVariantMap& links) {
    return std::all_of(links.keyValueBegin(), links.keyValueEnd(), [](const auto& link) {
        return QFLinkTable::nameOfIndex(link.first.toInt()) == link.second.toString();
    });
}

void putBackWhere(const std::function<bool(const Kept&)>& chosen) {
    QList<Kept> taken;
    {
        std::scoped_lock lock(recordLock());
        for (const Kept& kept : load()) {
            if (chosen(kept)) {
                taken.prepend(kept); // latest first: it may stand on one set aside before it
            }
        }
    }
    if (taken.isEmpty()) {
        return;
    }
    // Forgotten only once back: a helper that dies in between puts them back at its next start.
    for (const Kept& route : taken) {
        const QString text = QFLinkRoutingSnapshot::describe(route.request);
        if (!linksUnchanged(route.links)) {
            QFLog::info(kSubsystem,
                        QStringLiteral("not putting back %1: its link is gone").arg(text));
            continue;
        }
        const std::optional<QByteArray> request = QFLinkRoutingSnapshot::aged(
            route.request,
            std::chrono::seconds(QDateTime::currentSecsSinceEpoch() - route.setAsideAt));
        if (!request) {
            QFLog::info(kSubsystem,
                        QStringLiteral("not putting back %1: it has expired meanwhile").arg(text));
            continue;
        }
        const QFStatus status = QFLinkRoutingSnapshot::send(*request);
        if (status.ok()) {
            QFLog::info(kSubsystem, QStringLiteral("put back ") + text);
        } else if (status.error().code != EEXIST) {
            QFLog::warning(kSubsystem, status.error().message);
        }
    }
    // Not forgotten, they are put back again at the next start, where the kernel says they
    // are there already.
    (void)update([&](QList<Kept>& kept) {
        for (const Kept& route : taken) {
            forget(kept, route);
        }
    });
}

} // namespace

QString QFSetAsideRoutes::path() {
    return QFPaths::path(QFPaths::Key::HelperStateFolder) +
           QStringLiteral("/set-aside-routes.plist");
}

QFResult<bool> QFSetAsideRoutes::setAside(const QFRoute& route, const QString& owner) {
    if (!route.isValid()) {
        return false;
    }
    if (route.interfaceScoped()) {
        return QFRoutingTable::removeRoute(route);
    }
    const int family = route.getNetwork()->ipVersion() == 6 ? AF_INET6 : AF_INET;
    const auto table = QFLinkRoutingSnapshot::tableRoutes(family);
    if (!table) {
        QFLog::warning(kSubsystem, table.error().message);
        return false;
    }
    const auto found = std::find_if(table.value().cbegin(), table.value().cend(),
                                    [&](const QFLinkRoutingSnapshot::TableRoute& held) {
                                        return sameRoute(held.route, route);
                                    });
    if (found == table.value().cend()) {
        return false;
    }
    Kept kept{owner, found->request, {}, QDateTime::currentSecsSinceEpoch()};
    for (const int link : found->links) {
        kept.links.insert(QString::number(link), QFLinkTable::nameOfIndex(link));
    }
    // On record before it is gone, in case the helper dies in between; a route that could not be
    // put on record stays where it is, since nothing could bring it back after a crash.
    if (const QFStatus recorded = update([&](QList<Kept>& record) { record.append(kept); });
        recorded.failed()) {
        return QFError{
            recorded.error().domain, recorded.error().code,
            QStringLiteral("not setting aside %1: %2")
                .arg(QFLinkRoutingSnapshot::describe(kept.request), recorded.error().message)};
    }
    const QFStatus deleted =
        QFLinkRoutingSnapshot::send(QFLinkRoutingSnapshot::deleteRequest(found->request));
    if (deleted.failed()) {
        QFLog::warning(kSubsystem, deleted.error().message);
        (void)update([&](QList<Kept>& record) { forget(record, kept); });
        return false;
    }
    QFLog::info(kSubsystem, QStringLiteral("set aside %1 for %2")
                                .arg(QFLinkRoutingSnapshot::describe(kept.request), owner));
    return true;
}

void QFSetAsideRoutes::putBack(const QString& owner) {
    putBackWhere([&](const Kept& kept) { return kept.owner == owner; });
}

void QFSetAsideRoutes::putBackAll() {
    putBackWhere([](const Kept&) { return true; });
}
