/*
 * Compares the system's DNS servers with those of the most recent full-DNS connection and lets
 * that connection register again when the system has one it does not list. A connect event checks
 * once and turns watching on, a detected change checks only while watching is on, and a disconnect
 * event turns it off when no full-DNS connection is left.
 */
#include "app/core/desktop/DNSSupport.h"

#include "app/core/connections/VPNConnectionManager.h"
#include "app/core/connections/VPNGUIConnection.h"
#include "framework/platform/store/QFDynamicStore.h"

#include <QSet>
#include <QVariantMap>

DNSSupport::DNSSupport(std::weak_ptr<VPNConnectionManager> manager, ServerSource systemServers)
    : m_manager(std::move(manager)),
      m_systemServers(systemServers ? std::move(systemServers)
                                    : ServerSource(&DNSSupport::getDNSServers)) {}

QStringList DNSSupport::getDNSServers() {
    const QVariant dns = QFDynamicStore(QStringLiteral("dns watcher"))
                             .value(QStringLiteral("State:/Network/Global/DNS"));
    const QVariant servers = dns.toMap().value(QStringLiteral("ServerAddresses"));
    // The type is tested because a QVariant holding a single string would convert to a list of one
    // entry. A missing key ends here too, as an empty list.
    return servers.typeId() == QMetaType::QVariantList || servers.typeId() == QMetaType::QStringList
               ? servers.toStringList()
               : QStringList();
}

void DNSSupport::setMinimumInterval(std::chrono::milliseconds interval) {
    const std::scoped_lock lock(m_lock);
    m_minimumInterval = interval;
}

bool DNSSupport::isMonitoring() const {
    const std::scoped_lock lock(m_lock);
    return m_monitorDNSChanges;
}

void DNSSupport::connectEvent() {
    // Runs before the lock is taken, since the check locks the same non-recursive mutex.
    dnsChanged();
    const std::scoped_lock lock(m_lock);
    m_monitorDNSChanges = true;
}

void DNSSupport::disconnectEvent() {
    const auto manager = m_manager.lock();
    // A manager that is already destroyed counts as having no connections.
    if (!manager || manager->getDNSFullConnectionCount() == 0) {
        const std::scoped_lock lock(m_lock);
        m_monitorDNSChanges = false;
    }
}

void DNSSupport::dnsChangeDetected() {
    if (isMonitoring()) {
        dnsChanged();
    }
}

bool DNSSupport::dnsChanged() {
    const QStringList system = m_systemServers();
    const auto manager = m_manager.lock();
    const auto connection = manager ? manager->getMostRecentDNSFullConnection() : nullptr;
    if (!connection) {
        return false;
    }
    const QStringList own = connection->getDNSServers();
    if (own.isEmpty()) {
        return false;
    }
    QSet<QString> all(own.cbegin(), own.cend());
    const QSet<QString> ownSet = all;
    all.unite(QSet<QString>(system.cbegin(), system.cend()));
    // The union grows only by servers the connection lacks. With own {A, B} and system {B} it
    // stays at 2 and nothing happens; with system {B, C} it becomes 3 and the connection registers
    // again. Order and duplicates play no part.
    if (all.size() <= ownSet.size()) {
        return false;
    }
    {
        const std::scoped_lock lock(m_lock);
        const auto now = std::chrono::steady_clock::now();
        // The flag lets the first registration through whatever the clock reads. A change within
        // the interval is dropped, not postponed.
        if (m_registered && now - m_lastRegistration < m_minimumInterval) {
            return false;
        }
        // Recorded under the same lock as the test and before registering, so two threads cannot
        // both pass for one interval.
        m_registered = true;
        m_lastRegistration = now;
    }
    connection->appendToLog(0, QStringLiteral("DNS change detected, restoring DNS settings"));
    connection->registerInterface();
    return true;
}
