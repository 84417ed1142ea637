/** @brief The on-disk record of host changes that would outlive a helper that dies. */
#include "helper/system/QFHelperChangeRecord.h"

#include "framework/core/QFLog.h"
#include "framework/core/QFPaths.h"
#include "framework/host/QFRoutingTable.h"
#include "framework/platform/process/QFToolArguments.h"
#include "helper/system/QFHelperStateFile.h"

#include <QVariantMap>

#include <functional>
#include <mutex>

namespace {

const QString kSubsystem = QStringLiteral("change-record");
const QString kRouteTool = QStringLiteral("/sbin/route");
const QString kRoutes = QStringLiteral("Routes");

std::mutex& recordLock() {
    static std::mutex lock; // orders every read-change-write of the record file
    return lock;
}

QList<QStringList> load() {
    QList<QStringList> routes;
    for (const QVariant& entry : QFHelperStateFile::read(QFHelperChangeRecord::path(), kSubsystem)
                                     .value(kRoutes)
                                     .toList()) {
        const QStringList arguments = entry.toStringList();
        if (!arguments.isEmpty()) {
            routes.append(arguments);
        }
    }
    return routes;
}

QFStatus save(const QList<QStringList>& routes) {
    QVariantList list;
    for (const QStringList& arguments : routes) {
        list.append(QVariant(arguments));
    }
    return QFHelperStateFile::write(QFHelperChangeRecord::path(),
                                    list.isEmpty() ? QVariantMap() : QVariantMap{{kRoutes, list}});
}

/// Forgets the records `matches` picks. Failures are logged.
void forgetWhere(const std::function<bool(const QStringList&)>& matches) {
    QFStatus saved;
    {
        std::scoped_lock lock(recordLock());
        QList<QStringList> routes = load();
        if (routes.removeIf(matches) > 0) {
            saved = save(routes);
        }
    }
    if (saved.failed()) {
        QFLog::warning(kSubsystem, saved.error().message);
    }
}

} // namespace

QString QFHelperChangeRecord::path() {
    return QFPaths::path(QFPaths::Key::HelperStateFolder) + QStringLiteral("/changes.plist");
}

bool QFHelperChangeRecord::recordRoute(const QStringList& undoArguments) {
    QFStatus saved;
    {
        std::scoped_lock lock(recordLock());
        QList<QStringList> routes = load();
        // The kernel holds one route of a kind, so one record undoes it.
        if (routes.contains(undoArguments)) {
            return false;
        }
        routes.append(undoArguments);
        saved = save(routes);
    }
    if (saved.failed()) {
        QFLog::warning(kSubsystem, saved.error().message);
    }
    return true;
}

void QFHelperChangeRecord::forgetRoute(const QStringList& undoArguments) {
    forgetWhere([&](const QStringList& recorded) { return recorded == undoArguments; });
}

void QFHelperChangeRecord::forgetRecordsOf(const QStringList& deleteArguments) {
    const auto deleted = QFToolArguments::route(deleteArguments);
    if (!deleted) {
        return;
    }
    forgetWhere([&](const QStringList& recorded) {
        const auto parsed = QFToolArguments::route(recorded);
        if (!parsed) {
            return false;
        }
        const QFKernelRoute& one = parsed.value().route;
        const QFKernelRoute& other = deleted.value().route;
        return one.family == other.family && one.destination == other.destination &&
               one.prefixLength == other.prefixLength && one.gateway == other.gateway &&
               one.blackhole == other.blackhole && one.reject == other.reject &&
               one.metric == other.metric && one.interfaceScoped == other.interfaceScoped &&
               parsed.value().interfaceName == deleted.value().interfaceName;
    });
}

bool QFHelperChangeRecord::addRoute(const QStringList& addArguments,
                                    const QStringList& undoArguments) {
    // Only a record of its own is forgotten: another owner may hold the same route.
    const bool recorded = recordRoute(undoArguments);
    if (QFRoutingTable::runTask(kRouteTool, addArguments) == 0) {
        return true;
    }
    if (recorded) {
        forgetRoute(undoArguments);
    }
    return false;
}

bool QFHelperChangeRecord::deleteRoute(const QStringList& undoArguments) {
    if (QFRoutingTable::runTask(kRouteTool, undoArguments) != 0) {
        // The kernel drops a link's routes with it: a route that is gone needs no undoing.
        const auto found = QFRoutingTable::routesInTable({undoArguments});
        if (!found || found.value().value(0)) {
            return false;
        }
    }
    forgetRoute(undoArguments);
    return true;
}

QList<QStringList> QFHelperChangeRecord::routes() {
    std::scoped_lock lock(recordLock());
    return load();
}

QFStatus QFHelperChangeRecord::clear() {
    std::scoped_lock lock(recordLock());
    return save({});
}
