/*
 * Hands out one process-wide authority under a lock, creating on first use one that refuses every
 * right, so checks fail until setInstance supplies another.
 */
#include "framework/platform/QFAdministratorAuthority.h"

#include <mutex>

namespace {

// Until the polkit backend exists every right is refused.
class RefusingAuthority : public QFAdministratorAuthority {
public:
    bool checkRight(const QFPeerCredentials&, const QString&, bool) override { return false; }
};

std::mutex instanceLock; // guards installed
std::shared_ptr<QFAdministratorAuthority> installed;

} // namespace

std::shared_ptr<QFAdministratorAuthority> QFAdministratorAuthority::instance() {
    std::scoped_lock lock(instanceLock);
    if (!installed) {
        installed = std::make_shared<RefusingAuthority>();
    }
    return installed;
}

// An empty pointer makes the next instance() call build a refusing authority again.
void QFAdministratorAuthority::setInstance(std::shared_ptr<QFAdministratorAuthority> authority) {
    std::scoped_lock lock(instanceLock);
    installed = std::move(authority);
}
