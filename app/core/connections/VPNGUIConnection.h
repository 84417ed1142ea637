/** @brief The application's model of one connection profile: state, log, traffic, scripts,
 *  reachability and the DNS registration with the helper. */
#pragma once

#include "app/core/connections/QFVPNGUIConnectionDelegate.h"
#include "framework/core/addresses/QFIPAddress.h"
#include "framework/session/QFConnectionLog.h"
#include "framework/session/QFConnectionState.h"
#include "framework/session/QFDNSMode.h"

#include <QString>
#include <QStringList>
#include <QVariantMap>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

class QFNetworkInterface;
class QFVPNConfiguration;

/// The base of every connection driver: the processing thread's body only marks the attempt as
/// started, the reachability test answers "not reachable", credential answers do nothing. The
/// vendor driver overrides those and drives the state; everything else here is shared.
///
/// Made shared (`connectionWithConfiguration`): the processing, sampling and reachability threads
/// hold a reference while they run. They are `QFConnectionThreads`, which the application's end
/// waits for; while it waits, no attempt, sampler or check starts.
///
/// Thread contract: the accessors are read from the main thread while the processing thread and
/// the sampler change the object. The log and the traffic samples have a lock each and are read
/// as copies; state and flags are atomics; the session's addresses and DNS settings (written by
/// the processing thread while an attempt runs, read by the GUI and the scripting interface at
/// any time) and the interface have a lock each and are read as copies. `connect` and
/// `disconnect` may come from any thread.
class VPNGUIConnection : public std::enable_shared_from_this<VPNGUIConnection> {
public:
    enum State : qint64 {
        Connected = QFConnectionState::Connected,
        Connecting = QFConnectionState::Connecting,
        Disconnected = QFConnectionState::Disconnected,
        Disconnecting = QFConnectionState::Disconnecting,
        Authenticating = 4
    };
    enum DNSMode : qint64 {
        DNSFull = QFDNSMode::Full,
        DNSSplit = QFDNSMode::Split,
        DNSOff = QFDNSMode::Off
    };

    static constexpr qsizetype kLogLimit = 1000;
    static constexpr qsizetype kTrafficWindow = 60;

    struct TrafficPair {
        qint64 in = 0;
        qint64 out = 0;
    };

    static std::shared_ptr<VPNGUIConnection>
    connectionWithConfiguration(std::unique_ptr<QFVPNConfiguration> configuration);
    explicit VPNGUIConnection(std::unique_ptr<QFVPNConfiguration> configuration);
    virtual ~VPNGUIConnection();
    VPNGUIConnection(const VPNGUIConnection&) = delete;
    VPNGUIConnection& operator=(const VPNGUIConnection&) = delete;

    /// The reset that ends every attempt (and lets `connect` start the next one); drivers extend
    /// it and call this first.
    virtual void setToDefaults();

    // Control.
    /// Starts an attempt on a processing thread, only in state 2 and only once until the
    /// attempt has ended (a second call before the attempt set its first state does nothing).
    void connect();
    void disconnect() { disconnectAndSetManualDisconnect(true); }
    virtual void disconnectAndSetManualDisconnect(bool manual);
    bool isActive() const { return getState() != Disconnected; }
    virtual bool checkReachability() { return false; }

    // State and relays.
    void setState(qint64 state);
    void appendToLog(qint64 level, const QString& message);
    QStringList getLog() const;
    QString getLogAsString() const;
    void clearLog();

    // Answers of the prompts: nothing here.
    virtual void sendUsername(const QString& /*username*/, const QString& /*password*/,
                              const QString& /*reference*/) {}
    virtual void sendPassword(const QString& /*password*/, const QString& /*reference*/) {}
    virtual void sendString(const QString& /*string*/, const QString& /*reference*/) {}
    /// The identity prompt's answer: a persistent keychain reference, or null for none.
    virtual void userSelectedIdentity(const QByteArray& /*identity*/, bool /*rememberSelection*/) {}

    // Traffic.
    TrafficPair getTrafficRates() const;
    TrafficPair getTrafficTotals() const;
    /// The two sample windows, inbound first, copied under their lock.
    std::pair<QList<qint64>, QList<qint64>> getTrafficRateList() const;
    /// One sample of the interface's counters (bytes since the last sample).
    TrafficPair getInterfaceTrafficRates();

    // DNS registration with the helper on the global channel. A helper that could not carry a
    // request out is a failure in the log and a notification, with the helper's reason; the
    // connection goes on as it is.
    void registerInterface();
    void destroyInterface();
    /// The "setInterfaceDNS" content of the session as it stands.
    QVariantMap interfaceDNSContent() const;

    // Scripts, run by /bin/sh in the profile's folder.
    std::optional<QString> runScript(const QString& path);
    /// False when the pre-connect script's trimmed output is "TolvaneNoConnect".
    bool runPreConnectScript();
    void runConnectedScript();
    void runDisconnectedScript();

    /// True when `addressOrHost` (of IP version `ipVersion`) is reachable outside the tunnel,
    /// decided within the ReachabilityCheckTimeout setting.
    bool checkAddressReachability(const QString& addressOrHost, int ipVersion);

    /// Reports a manual address the helper did not set, in this connection's log.
    void applyManualIPv4Address(const QString& address, const QString& mask,
                                const QString& gateway);
    void applyManualIPv6Address(const QString& address, qint64 prefix, const QString& gateway);

    // Accessors.
    qint64 getState() const { return m_state.load(); }
    qint64 getPreviousState() const { return m_previousState.load(); }
    qint64 getDNSMode() const { return session().dnsMode; }
    QString getUUID() const { return m_uuid; }
    QString getVPNProtocol() const { return m_vpnProtocol; }
    QString getVPNProtocolDisplayName() const { return m_vpnProtocolDisplayName; }
    const QFVPNConfiguration& getVPNConfiguration() const { return *m_vpnConfiguration; }
    /// Changes the profile in place, so the connection sees the change at once (its next
    /// attempt, its name in the menus); a profile its attempt writes back later (the proxy
    /// setting) keeps the change. Main thread; `edit` must not call back into the connection.
    void editVPNConfiguration(const std::function<void(QFVPNConfiguration&)>& edit);
    std::shared_ptr<QFNetworkInterface> getNetworkInterface() const;
    QString getStateString() const { return stateName(getState()); }
    QString getDNSModeAsString() const;
    QString getName() const;
    qint64 getTimeConnected() const;
    QString getTimeConnectedString() const;
    /// The connected-time text for `seconds` ("2 hours, 5 seconds").
    static QString timeConnectedText(qint64 seconds);
    static QString stateName(qint64 state);
    std::optional<QFIPAddress> getIPv4Address() const { return session().ipv4Address; }
    std::optional<QFIPAddress> getIPv6Address() const { return session().ipv6Address; }
    std::optional<QFIPAddress> getServerIPv4Address() const { return session().serverIPv4Address; }
    std::optional<QFIPAddress> getServerIPv6Address() const { return session().serverIPv6Address; }
    std::optional<QFIPAddress> getServerExternalIPv4Address() const {
        return session().serverExternalIPv4Address;
    }
    std::optional<QFIPAddress> getServerExternalIPv6Address() const {
        return session().serverExternalIPv6Address;
    }
    virtual QString getServerExternalAddress() const { return {}; }
    QString getEtherAddress() const;
    QStringList getDNSServers() const { return session().dnsServers; }
    QStringList getWINSServers() const { return session().winsServers; }
    QStringList getDomains() const { return session().dnsSearchDomains; }
    bool getConnectOnStartFlag() const;
    bool getReconnectOnDisconnect() const;
    bool getSleepFlag() const { return m_sleepFlag; }
    void setSleepFlag(bool flag) { m_sleepFlag = flag; }
    bool getReconnectOnChange() const { return m_reconnectOnChange; }
    void setReconnectOnChange(bool flag) { m_reconnectOnChange = flag; }
    bool getLoginDetailsInKeychain() const { return m_loginDetailsInKeychain; }
    void setLoginDetailsInKeychain(bool flag) { m_loginDetailsInKeychain = flag; }
    bool getManuallyDisconnected() const { return m_manuallyDisconnected; }
    bool getReachabilityFailDisconnected() const { return m_reachabilityFailDisconnected; }
    bool getConnectionHasStarted() const { return m_hasStarted; }
    bool noLongerReachable() const { return m_noLongerReachable; }
    void setNoLongerReachable(bool flag) { m_noLongerReachable = flag; }
    /// Why the attempt ended, in words for the user ("The server ended the session."); empty
    /// when the user ended it or nothing is known. Valid until the reset after Disconnected.
    QString getEndReason() const;
    bool hasConnected() const { return m_hasConnected; }
    bool allIPv4Traffic() const { return m_allIPv4Traffic; }
    void setAllIPv4Traffic(bool flag) { m_allIPv4Traffic = flag; }
    bool allIPv6Traffic() const { return m_allIPv6Traffic; }
    void setAllIPv6Traffic(bool flag) { m_allIPv6Traffic = flag; }
    std::shared_ptr<QFVPNGUIConnectionDelegate> delegate() const;
    void setDelegate(std::weak_ptr<QFVPNGUIConnectionDelegate> delegate);

    /// Tests shorten the traffic sampler's second.
    void setTrafficSampleInterval(std::chrono::milliseconds interval) {
        m_sampleInterval = interval;
    }

protected:
    /// What the current attempt learnt of its session: addresses, gateways and DNS settings.
    struct SessionValues {
        std::optional<QFIPAddress> ipv4Address;
        std::optional<QFIPAddress> ipv6Address;
        std::optional<QFIPAddress> serverIPv4Address;
        std::optional<QFIPAddress> serverIPv6Address;
        std::optional<QFIPAddress> serverExternalIPv4Address;
        std::optional<QFIPAddress> serverExternalIPv6Address;
        std::optional<QFIPAddress> ipv4GatewayAddress;
        std::optional<QFIPAddress> ipv6GatewayAddress;
        qint64 dnsMode = DNSOff;
        QStringList dnsServers;
        QStringList winsServers;
        QStringList dnsSearchDomains;
        QVariantMap proxyServers;
    };

    /// A copy of the session values, taken under their lock.
    SessionValues session() const {
        const std::scoped_lock lock(m_sessionLock);
        return m_session;
    }
    /// Edits the session values under their lock. `change` only edits them: it must not log,
    /// call the delegate or take another lock.
    template <typename Change> void changeSession(Change&& change) {
        const std::scoped_lock lock(m_sessionLock);
        std::forward<Change>(change)(m_session);
    }

    /// The body of the processing thread of one attempt.
    virtual void connectionProcessing() { m_hasStarted = true; }
    /// The side effects of a state, then the delegate.
    void stateChanged(qint64 state);
    /// Adopts the tunnel interface `name` (never registered) for the counters and the DNS
    /// registration.
    void attachNetworkInterface(const QString& name);
    QFVPNConfiguration& mutableVPNConfiguration() { return *m_vpnConfiguration; }
    /// Runs `use` on the profile under its lock: the processing thread reads and writes it
    /// through here, so an edit from the main thread never lands in the middle of that use.
    template <typename Use> decltype(auto) withProfile(Use&& use) {
        const std::scoped_lock lock(m_profileLock);
        return std::forward<Use>(use)(*m_vpnConfiguration);
    }
    void setReachabilityFailDisconnected(bool flag) { m_reachabilityFailDisconnected = flag; }
    /// What the engine named as the end of its session: "proxy", "server", "network" or
    /// "unreachable".
    void setEngineEndReason(const QString& word);

    QString m_vpnProtocol = QStringLiteral("generic");
    QString m_vpnProtocolDisplayName = QStringLiteral("Generic Protocol");

private:
    void trackTrafficRates(std::uint64_t session);
    void startTrafficSampler();
    /// Ends the running sampler at once.
    void stopTrafficSampler();
    std::optional<QString> scriptPath(const QString& metaCommand) const;
    void runGlobalScript(const QString& settingKey);
    bool testAddress(const QFIPAddress& address);
    /// Tells the user that the helper could not set or put back the DNS settings: `message`.
    void reportDNSFailure(const QString& message);

    const QString m_uuid;
    // Guards *m_vpnConfiguration against the editor's changes (main thread) while the processing
    // thread reads or writes it; the main thread's own reads need no lock, since every change
    // from outside the attempt is made there.
    mutable std::mutex m_profileLock;
    const std::unique_ptr<QFVPNConfiguration> m_vpnConfiguration;

    QFConnectionLog m_log{kLogLimit};

    std::atomic<qint64> m_state{Disconnected};
    std::atomic<qint64> m_previousState{Disconnected};
    std::atomic<qint64> m_connectedTime{0};
    std::atomic<bool> m_attemptActive{false};

    // Guards m_session: the session's own, server, external and gateway addresses, its DNS mode,
    // DNS and WINS servers, search domains and proxies. Nothing else is taken while it is held.
    mutable std::mutex m_sessionLock;
    SessionValues m_session;

    mutable std::mutex m_interfaceLock; // guards m_networkInterface
    std::shared_ptr<QFNetworkInterface> m_networkInterface;

    mutable std::mutex m_trafficLock; // guards the fields below up to m_firstTrafficRateRead
    QList<qint64> m_trafficInRates;
    QList<qint64> m_trafficOutRates;
    qint64 m_lastTrafficIn = 0;
    qint64 m_lastTrafficOut = 0;
    qint64 m_currentTrafficRateIn = 0;
    qint64 m_currentTrafficRateOut = 0;
    bool m_firstTrafficRateRead = true;
    // Each session's sampler runs while this equals its own session number.
    std::atomic<std::uint64_t> m_trafficSession{0};
    std::atomic<bool> m_trackTrafficRates{false};
    std::atomic<std::chrono::milliseconds> m_sampleInterval{std::chrono::milliseconds(1000)};

    std::atomic<bool> m_manuallyDisconnected{false};
    std::atomic<bool> m_loginDetailsInKeychain{false};
    std::atomic<bool> m_sleepFlag{false};
    std::atomic<bool> m_reconnectOnChange{false};
    std::atomic<bool> m_hasStarted{false};
    std::atomic<bool> m_reachabilityFailDisconnected{false};
    std::atomic<bool> m_noLongerReachable{false};
    mutable std::mutex m_endReasonLock; // guards m_engineEndReason
    QString m_engineEndReason;
    std::atomic<bool> m_hasConnected{false};
    std::atomic<bool> m_allIPv4Traffic{false};
    std::atomic<bool> m_allIPv6Traffic{false};

    mutable std::mutex m_delegateLock; // guards m_delegate
    std::weak_ptr<QFVPNGUIConnectionDelegate> m_delegate;
};
