/*
 * Keeps the process-wide authority behind a lock, building the polkit backend on first use, and
 * supplies the default answer for authorities that do not list their rights.
 */
#include "framework/platform/authority/QFAdministratorAuthority.h"

#include "framework/platform/authority/QFPolkitAuthority.h"

#include <mutex>

namespace {

std::mutex instanceLock; // guards installed
std::shared_ptr<QFAdministratorAuthority> installed;

} // namespace

QFResult<bool> QFAdministratorAuthority::isRightDefined(const QString&) {
    return true;
}

std::shared_ptr<QFAdministratorAuthority> QFAdministratorAuthority::instance() {
    std::scoped_lock lock(instanceLock);
    if (!installed) {
        installed = std::make_shared<QFPolkitAuthority>();
    }
    return installed;
}

// Callers still holding the previous authority keep it alive through their own shared pointer.
void QFAdministratorAuthority::setInstance(std::shared_ptr<QFAdministratorAuthority> authority) {
    std::scoped_lock lock(instanceLock);
    installed = std::move(authority);
}
