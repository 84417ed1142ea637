/** @brief The on-disk record of host changes that would outlive a helper that dies. */
#include "helper/system/changes/QFHelperChangeRecord.h"

#include "framework/core/QFLog.h"
#include "framework/core/QFPaths.h"
#include "framework/host/QFRoutingTable.h"
#include "framework/platform/process/QFToolArguments.h"
#include "helper/system/changes/QFHelperStateFile.h"

#include <QFile>
#include <QVariantMap>

#include <functional>
#include <mutex>

namespace {

const QString kSubsystem = QStringLiteral("change-record");
const QString kRouteTool = QStringLiteral("/sbin/route");
const QString kRoutes = QStringLiteral("Routes");
const QString kRequests = QStringLiteral("Requests");
const QString kRequestsBoot = QStringLiteral("RequestsBoot");

// A static inside the function is built on first use, whatever the order in which other files'
// globals are set up. The mutex is not recursive: load and save expect it to be held and do not
// take it, and a method holding it must not call another that locks.
std::mutex& recordLock() {
    static std::mutex lock; // orders every read-change-write of the record file
    return lock;
}

/// What the record file holds.
struct Record {
    QList<QStringList> routes;
    QList<QByteArray> requests;
    QString requestsBoot; ///< the kernel's boot the requests were made in
};

/// The kernel's identifier of this boot.
QString currentBoot() {
    QFile file(QStringLiteral("/proc/sys/kernel/random/boot_id"));
    return file.open(QIODevice::ReadOnly) ? QString::fromLatin1(file.readAll().trimmed())
                                          : QString();
}

// Reads the file afresh each time; no copy is kept in memory between calls. Empty entries and
// requests that are not byte arrays are skipped, so the next save writes the file without them.
Record load() {
    Record record;
    const QVariantMap top = QFHelperStateFile::read(QFHelperChangeRecord::path(), kSubsystem);
    for (const QVariant& entry : top.value(kRoutes).toList()) {
        const QStringList arguments = entry.toStringList();
        if (!arguments.isEmpty()) {
            record.routes.append(arguments);
        }
    }
    for (const QVariant& entry : top.value(kRequests).toList()) {
        if (entry.typeId() == QMetaType::QByteArray && !entry.toByteArray().isEmpty()) {
            record.requests.append(entry.toByteArray());
        }
    }
    record.requestsBoot = top.value(kRequestsBoot).toString();
    return record;
}

// Replaces the whole file, so `record` must come from a load under the same lock or another
// caller's change is lost. Empty lists leave out their keys, and an empty record hands over an
// empty map.
QFStatus save(const Record& record) {
    QVariantList routes;
    for (const QStringList& arguments : record.routes) {
        routes.append(QVariant(arguments));
    }
    QVariantMap top;
    if (!routes.isEmpty()) {
        top.insert(kRoutes, routes);
    }
    if (!record.requests.isEmpty()) {
        QVariantList requests;
        for (const QByteArray& request : record.requests) {
            requests.append(QVariant(request));
        }
        top.insert(kRequests, requests);
        // The boot is stored only beside requests, so it goes when the last request is forgotten.
        top.insert(kRequestsBoot, record.requestsBoot);
    }
    return QFHelperStateFile::write(QFHelperChangeRecord::path(), top);
}

/// Forgets the records `matches` picks. Failures are logged.
void forgetWhere(const std::function<bool(const QStringList&)>& matches) {
    QFStatus saved;
    {
        std::scoped_lock lock(recordLock());
        Record record = load();
        // The file is rewritten only when something matched; forgetting an unknown route costs a
        // read and no write.
        if (record.routes.removeIf(matches) > 0) {
            saved = save(record);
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

// True means this call made the entry, false that it was there already, and an error that nothing
// could be saved. addRouteIfRecorded needs the difference to know whether the entry is its own to
// take back.
QFResult<bool> QFHelperChangeRecord::recordRoute(const QStringList& undoArguments) {
    std::scoped_lock lock(recordLock());
    Record record = load();
    // The kernel holds one route of a kind, so one record undoes it.
    if (record.routes.contains(undoArguments)) {
        return false;
    }
    record.routes.append(undoArguments);
    if (const QFStatus saved = save(record); saved.failed()) {
        return saved.error();
    }
    return true;
}

void QFHelperChangeRecord::forgetRoute(const QStringList& undoArguments) {
    forgetWhere([&](const QStringList& recorded) { return recorded == undoArguments; });
}

// Compares the parsed routes, not the words, so lists that spell one route differently can still
// match. Lists that do not parse count as different, even when they are identical.
bool QFHelperChangeRecord::deleteSameRoute(const QStringList& one, const QStringList& other) {
    const auto first = QFToolArguments::route(one);
    const auto second = QFToolArguments::route(other);
    if (!first || !second) {
        return false;
    }
    const QFKernelRoute& a = first.value().route;
    const QFKernelRoute& b = second.value().route;
    return a.family == b.family && a.destination == b.destination &&
           a.prefixLength == b.prefixLength && a.gateway == b.gateway &&
           a.blackhole == b.blackhole && a.reject == b.reject && a.metric == b.metric &&
           a.interfaceScoped == b.interfaceScoped &&
           first.value().interfaceName == second.value().interfaceName;
}

// False covers both a record that could not be saved and a route that the tool refused; call
// addRouteIfRecorded to tell them apart.
bool QFHelperChangeRecord::addRoute(const QStringList& addArguments,
                                    const QStringList& undoArguments) {
    const QFResult<bool> added = addRouteIfRecorded(addArguments, undoArguments);
    return added.ok() && added.value();
}

QFResult<bool> QFHelperChangeRecord::addRouteIfRecorded(const QStringList& addArguments,
                                                        const QStringList& undoArguments) {
    // The record comes before the route: a helper that dies between the two leaves an entry for a
    // route that may not exist, which deleteRoute copes with. In the other order it would leave a
    // route that nothing on disk knows of.
    const QFResult<bool> recorded = recordRoute(undoArguments);
    if (!recorded) {
        QFLog::warning(kSubsystem,
                       QStringLiteral("not adding the route %1: %2")
                           .arg(addArguments.join(QLatin1Char(' ')), recorded.error().message));
        return recorded.error();
    }
    if (QFRoutingTable::runTask(kRouteTool, addArguments) == 0) {
        return true;
    }
    // Only a record of its own is forgotten: another owner may hold the same route.
    if (recorded.value()) {
        forgetRoute(undoArguments);
    }
    return false;
}

QFStatus QFHelperChangeRecord::checkWritable() {
    std::scoped_lock lock(recordLock());
    const Record record = load();
    // Writing the same entries back tests the file without changing what is on record.
    if (!record.routes.isEmpty() || !record.requests.isEmpty()) {
        return save(record);
    }
    // Nothing on record, so no file: one is written to see that it can be, and removed again.
    if (const QFStatus written =
            QFHelperStateFile::write(path(), {{QStringLiteral("Probe"), true}});
        written.failed()) {
        return written;
    }
    // `record` is empty here, so this save takes the probe away again. The lock is held from the
    // probe to this point, so no other caller loads the file in between, and a failure to clear
    // the probe is returned too.
    return save(record);
}

bool QFHelperChangeRecord::deleteRoute(const QStringList& undoArguments) {
    if (QFRoutingTable::runTask(kRouteTool, undoArguments) != 0) {
        // The kernel drops a link's routes with it: a route that is gone needs no undoing.
        const auto found = QFRoutingTable::routesInTable({undoArguments});
        // The entry is kept when the table could not be read or still holds the route, so the undo
        // can be tried again. One list was asked about, so its answer is at index 0.
        if (!found || found.value().value(0)) {
            return false;
        }
    }
    // Failing to save here is only logged: true means that the route is gone, not that the file no
    // longer names it.
    forgetRoute(undoArguments);
    return true;
}

// Gives a snapshot: the lock is released on return, so the caller may go on to delete the listed
// routes, which takes the lock again.
QList<QStringList> QFHelperChangeRecord::routes() {
    std::scoped_lock lock(recordLock());
    return load().routes;
}

void QFHelperChangeRecord::recordRequest(const QByteArray& undoRequest) {
    QFStatus saved;
    {
        std::scoped_lock lock(recordLock());
        Record record = load();
        // Unlike routes, requests are not checked for repeats. The same bytes recorded twice make
        // two entries, and each forgetRequest removes one.
        record.requests.append(undoRequest);
        // One identifier covers the whole list, so this also stamps requests already there.
        // Whoever needs to know whether an earlier run's requests are from this boot must ask
        // before the first new one is recorded.
        record.requestsBoot = currentBoot();
        saved = save(record);
    }
    if (saved.failed()) {
        QFLog::warning(kSubsystem, saved.error().message);
    }
}

void QFHelperChangeRecord::forgetRequest(const QByteArray& undoRequest) {
    QFStatus saved;
    {
        std::scoped_lock lock(recordLock());
        Record record = load();
        // Without a match nothing is written, and `saved` keeps its initial value.
        if (record.requests.removeOne(undoRequest)) {
            saved = save(record);
        }
    }
    if (saved.failed()) {
        QFLog::warning(kSubsystem, saved.error().message);
    }
}

QList<QByteArray> QFHelperChangeRecord::requests() {
    std::scoped_lock lock(recordLock());
    return load().requests;
}

// The stored identifier is empty when no request is on record, so the answer is then false as long
// as the kernel's identifier can be read.
bool QFHelperChangeRecord::requestsFromThisBoot() {
    std::scoped_lock lock(recordLock());
    return load().requestsBoot == currentBoot();
}

// Drops routes and requests from the record without undoing them on the host, so whatever still
// needs undoing must be handled first.
QFStatus QFHelperChangeRecord::clear() {
    std::scoped_lock lock(recordLock());
    return save({});
}
