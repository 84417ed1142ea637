/** @brief The "resetNetwork" command: the current set's enabled services turned off and on. */
#include "helper/commands/QFNetworkReset.h"

#include "framework/core/QFLog.h"
#include "framework/host/QFHostNetworkServices.h"
#include "framework/platform/store/QFNetworkPreferences.h"

#include <thread>

namespace {

const QString kSubsystem = QStringLiteral("network-reset");

void warnIfFailed(const QFStatus& status) {
    if (status.failed()) {
        QFLog::warning(kSubsystem, status.error().message);
    }
}

void commitAndApply(QFNetworkPreferences& preferences) {
    warnIfFailed(preferences.commitChanges());
    warnIfFailed(preferences.applyChanges());
}

} // namespace

QStringList QFNetworkReset::resetNetwork() const {
    QFNetworkPreferences preferences(QStringLiteral("TolvaneHelper"));
    if (const QFStatus status = preferences.lock(true); status.failed()) {
        QFLog::warning(kSubsystem, status.error().message);
        return {};
    }
    // The host's links are its services: read afresh, so the reset acts on them as they are.
    QFHostNetworkServices::readHostLinks(preferences);
    const QString set = preferences.currentSet();
    const QStringList services = preferences.servicesOfSet(set);
    if (set.isEmpty() || services.isEmpty()) {
        preferences.unlock();
        return {};
    }
    QStringList disabled;
    for (const QString& serviceId : services) {
        if (preferences.serviceEnabled(serviceId) &&
            preferences.setServiceEnabled(serviceId, false).ok()) {
            disabled.append(serviceId);
        }
    }
    // Each change is committed while the lock is still held: a writer that came in between an
    // unlock and the commit would otherwise lose its change to ours.
    commitAndApply(preferences);
    preferences.unlock();

    warnIfFailed(preferences.lock(true));
    QStringList refused;
    for (const QString& serviceId : disabled) {
        if (preferences.setServiceEnabled(serviceId, true).failed()) {
            refused.append(serviceId);
        }
    }
    commitAndApply(preferences);
    preferences.unlock();

    const bool retried = !refused.isEmpty();
    for (int round = 1; !refused.isEmpty() && round <= m_options.retryRounds; ++round) {
        warnIfFailed(preferences.lock(true));
        for (const QString& serviceId : QStringList(refused)) {
            if (preferences.setServiceEnabled(serviceId, true).ok()) {
                refused.removeOne(serviceId);
            }
        }
        commitAndApply(preferences);
        preferences.unlock();
        if (refused.isEmpty()) {
            break;
        }
        std::this_thread::sleep_for(m_options.retryPause);
    }
    if (retried) {
        warnIfFailed(preferences.lock(true));
        commitAndApply(preferences);
        preferences.unlock();
    }
    for (const QString& serviceId : refused) {
        QFLog::warning(kSubsystem, QStringLiteral("service %1 stays disabled").arg(serviceId));
    }
    return refused;
}
