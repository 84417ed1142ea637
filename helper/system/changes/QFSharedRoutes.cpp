/** @brief Routes outside a tunnel that several connections may need at once, kept until the last
 *  of them lets go. */
#include "helper/system/changes/QFSharedRoutes.h"

#include "framework/host/QFRoutingTable.h"
#include "helper/system/changes/QFHelperChangeRecord.h"

#include <QList>

#include <mutex>

namespace {

const QString kRouteTool = QStringLiteral("/sbin/route");

struct Claimed {
    QStringList undoArguments; ///< as the first claimant spelt them; they delete the route
    int claims = 0;
};

std::mutex& claimsLock() {
    static std::mutex lock; // guards claimedRoutes(); held while a route is added or deleted
    return lock;
}

QList<Claimed>& claimedRoutes() {
    static QList<Claimed> routes;
    return routes;
}

/// The claimed route `undoArguments` name; nullptr when none is claimed.
Claimed* find(const QStringList& undoArguments) {
    for (Claimed& route : claimedRoutes()) {
        if (QFHelperChangeRecord::deleteSameRoute(route.undoArguments, undoArguments)) {
            return &route;
        }
    }
    return nullptr;
}

} // namespace

bool QFSharedRoutes::claim(const QStringList& addArguments, const QStringList& undoArguments) {
    std::scoped_lock lock(claimsLock());
    if (Claimed* route = find(undoArguments)) {
        // Someone may have deleted it under the claims: the new claimant needs it in place.
        const auto found = QFRoutingTable::routesInTable({route->undoArguments});
        if (found && !found.value().value(0) &&
            QFRoutingTable::runTask(kRouteTool, addArguments) != 0) {
            return false;
        }
        ++route->claims;
        return true;
    }
    if (!QFHelperChangeRecord::addRoute(addArguments, undoArguments)) {
        return false;
    }
    claimedRoutes().append(Claimed{undoArguments, 1});
    return true;
}

bool QFSharedRoutes::release(const QStringList& undoArguments) {
    std::scoped_lock lock(claimsLock());
    Claimed* route = find(undoArguments);
    if (route == nullptr) {
        return true;
    }
    if (--route->claims > 0) {
        return true;
    }
    const QStringList undo = route->undoArguments;
    claimedRoutes().removeIf([&](const Claimed& claimed) { return claimed.claims == 0; });
    return QFHelperChangeRecord::deleteRoute(undo);
}

bool QFSharedRoutes::isClaimed(const QStringList& undoArguments) {
    std::scoped_lock lock(claimsLock());
    return find(undoArguments) != nullptr;
}
