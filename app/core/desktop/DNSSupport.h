/** @brief The DNS watcher: while a full-DNS connection is up, a DNS server of the system that the
 *  connection does not list makes the connection register its DNS settings again. */
#pragma once

#include <QStringList>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>

class VPNConnectionManager;

/// Idle until a full-DNS connection connects (`connectEvent`: one check, then watching); idle
/// again when none is connected (`disconnectEvent`). While watching, each DNS change
/// (`dnsChangeDetected`) checks the system's servers against the most recently connected
/// full-DNS connection's. A connection without DNS servers is never registered again (the system
/// would always hold "more"), and registrations are at least `setMinimumInterval` apart, so the
/// change a registration causes can never start another one at once.
///
/// Thread contract: any thread. The lock guards the fields only; the manager and the
/// connection's registration (which waits for the helper) are called outside it.
class DNSSupport {
public:
    using ServerSource = std::function<QStringList()>;

    /// `manager` outlives nothing here: it is held weakly. `systemServers` defaults to
    /// `getDNSServers`.
    explicit DNSSupport(std::weak_ptr<VPNConnectionManager> manager,
                        ServerSource systemServers = {});

    void connectEvent();
    void disconnectEvent();
    void dnsChangeDetected();
    /// The check; true when it registered the connection again.
    bool dnsChanged();
    bool isMonitoring() const;
    /// Five seconds in production; tests shorten it.
    void setMinimumInterval(std::chrono::milliseconds interval);

    /// The "ServerAddresses" of the store key "State:/Network/Global/DNS"; empty when missing.
    static QStringList getDNSServers();

private:
    const std::weak_ptr<VPNConnectionManager> m_manager;
    const ServerSource m_systemServers;

    mutable std::mutex m_lock; // guards every field below
    bool m_monitorDNSChanges = false;
    std::chrono::milliseconds m_minimumInterval{5000};
    std::chrono::steady_clock::time_point m_lastRegistration{};
    bool m_registered = false;
};
