/** @brief The on-disk record of host changes that would outlive a helper that dies. */
#include "helper/system/QFHelperChangeRecord.h"

#include "framework/core/QFLog.h"
#include "framework/core/QFPaths.h"
#include "framework/core/propertylists/QFPropertyList.h"
#include "framework/host/QFRoutingTable.h"
#include "framework/platform/process/QFToolArguments.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>
#include <QVariantMap>

#include <cerrno>
#include <functional>
#include <mutex>
#include <sys/stat.h>

namespace {

const QString kSubsystem = QStringLiteral("change-record");
const QString kRouteTool = QStringLiteral("/sbin/route");
const QString kRoutes = QStringLiteral("Routes");
constexpr qint64 kMaxRecordSize = qint64{4} * 1024 * 1024;

// The mutex is not recursive. load and save therefore leave the locking to their callers, and a
// predicate given to forgetWhere must not take the lock again. addRoute and deleteRoute hold
// nothing while the route tool runs.
std::mutex& recordLock() {
    static std::mutex lock; // orders every read-change-write of the record file
    return lock;
}

// A missing, oversized or unparsable file counts as an empty record; a file of exactly 4 MiB is
// still read.
QList<QStringList> load() {
    QFile file(QFHelperChangeRecord::path());
    if (!file.open(QIODevice::ReadOnly) || file.size() > kMaxRecordSize) {
        return {};
    }
    const auto parsed = QFPropertyList::parse(file.readAll());
    if (!parsed) {
        QFLog::warning(
            kSubsystem,
            QStringLiteral("unreadable %1: %2").arg(file.fileName(), parsed.error().message));
        return {};
    }
    QList<QStringList> routes;
    for (const QVariant& entry : parsed.value().toMap().value(kRoutes).toList()) {
        const QStringList arguments = entry.toStringList();
        // An entry that yields no arguments is dropped, since nothing could be undone with it.
        if (!arguments.isEmpty()) {
            routes.append(arguments);
        }
    }
    return routes;
}

QFStatus save(const QList<QStringList>& routes) {
    const QString path = QFHelperChangeRecord::path();
    if (routes.isEmpty()) {
        // An empty record is kept as no file at all. Removing also fails when there was no file,
        // so only a file that still exists is an error.
        if (!QFile::remove(path) && QFile::exists(path)) {
            return QFError{QStringLiteral("posix"), EIO, QStringLiteral("remove ") + path};
        }
        return {};
    }
    QVariantList list;
    for (const QStringList& arguments : routes) {
        list.append(QVariant(arguments));
    }
    auto encoded =
        QFPropertyList::serialize(QVariantMap{{kRoutes, list}}, QFPropertyList::Format::Binary);
    if (!encoded) {
        return encoded.error();
    }
    if (!QDir().mkpath(QFileInfo(path).absolutePath())) {
        return QFError::fromErrno(errno, QStringLiteral("create the folder of ") + path);
    }
    // QSaveFile writes a temporary file and renames it over the record at commit, so a helper that
    // dies midway leaves the former record whole. With the fallback off, a temporary file that
    // cannot be made fails the open instead of letting the record be overwritten in place.
    QSaveFile file(path);
    file.setDirectWriteFallback(false);
    // The record names the servers' addresses and the routes made for them: root's alone, also
    // when an earlier version left the file readable (the new file takes this mode).
    if (!file.open(QIODevice::WriteOnly) || ::fchmod(file.handle(), 0600) != 0 ||
        file.write(encoded.value()) != encoded.value().size() || !file.commit()) {
        return QFError{QStringLiteral("posix"), EIO,
                       QStringLiteral("write %1: %2").arg(path, file.errorString())};
    }
    return {};
}

/// Forgets the records `matches` picks. Failures are logged.
void forgetWhere(const std::function<bool(const QStringList&)>& matches) {
    QFStatus saved;
    {
        // One lock spans the load and the save: two threads that read the same list would
        // otherwise both write it back, and the later save would lose the other's change.
        std::scoped_lock lock(recordLock());
        QList<QStringList> routes = load();
        // When nothing matched, the file is not written again.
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

// True when the entry was not yet in the record, which tells addRoute whether it may take the
// entry back. A failed save is only logged and does not change the answer.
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
    // The arguments must match word for word and in order; forgetRecordsOf matches by the route
    // they describe.
    forgetWhere([&](const QStringList& recorded) { return recorded == undoArguments; });
}

void QFHelperChangeRecord::forgetRecordsOf(const QStringList& deleteArguments) {
    const auto deleted = QFToolArguments::route(deleteArguments);
    if (!deleted) {
        return;
    }
    forgetWhere([&](const QStringList& recorded) {
        const auto parsed = QFToolArguments::route(recorded);
        // A record that does not parse is kept, since nothing shows that it describes the deleted
        // route.
        if (!parsed) {
            return false;
        }
        const QFKernelRoute& one = parsed.value().route;
        const QFKernelRoute& other = deleted.value().route;
        // Every field must agree, because routes to one network can differ in a single one:
        // deleting the route with metric 100 keeps the record of its neighbour with metric 101.
        return one.family == other.family && one.destination == other.destination &&
               one.prefixLength == other.prefixLength && one.gateway == other.gateway &&
               one.blackhole == other.blackhole && one.reject == other.reject &&
               one.metric == other.metric && one.interfaceScoped == other.interfaceScoped &&
               parsed.value().interfaceName == deleted.value().interfaceName;
    });
}

// The record is written before the route is added. A helper that dies in between leaves a record
// without a route, not a route that nothing remembers.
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
        // If the table cannot be read or still holds the route, the record stays, so the route can
        // still be undone later.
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

// Saving an empty list removes the file.
QFStatus QFHelperChangeRecord::clear() {
    std::scoped_lock lock(recordLock());
    return save({});
}
