/** @brief The base of a VPN connection run inside the helper: identity, state, log and the wait
 *  for the application's answers. */
#pragma once

#include "framework/config/QFVPNConfiguration.h"
#include "framework/host/QFNetworkInterface.h"
#include "framework/session/QFConnectionLog.h"
#include "framework/session/QFConnectionState.h"
#include "framework/session/QFDNSMode.h"
#include "helper/connections/QFVPNConnectionDelegate.h"

#include <QList>
#include <QString>
#include <QStringList>
#include <QVariant>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

/// A connection has no protocol of its own: a subclass supplies the session in
/// `connectionProcessing`, which `connect` runs on a thread of its own. The session reports
/// through the relays below; the owner answers requests through `sendUsername` / `sendPassword`
/// / `sendString` from any thread, and ends the session with `disconnect`.
///
/// Create connections with std::make_shared: the session thread keeps the object alive until the
/// session has ended, so the owner may drop its reference from within the state-2 report.
///
/// Thread contract: `connect`, `disconnect`, the answer operations and the queries may be called
/// from any thread. The log, the DNS and WINS servers and the wait have a lock each.
class QFVPNConnection : public std::enable_shared_from_this<QFVPNConnection> {
public:
    enum State : qint64 {
        Connected = QFConnectionState::Connected,
        Connecting = QFConnectionState::Connecting,
        Disconnected = QFConnectionState::Disconnected,
        Disconnecting = QFConnectionState::Disconnecting,
        Authentication = 4,
    };
    enum DNSMode : qint64 {
        DNSFull = QFDNSMode::Full,
        DNSSplit = QFDNSMode::Split,
        DNSOff = QFDNSMode::Off
    };
    /// The log keeps this many of the latest lines.
    static constexpr int kMaximumLogLines = 1000;
    /// Log levels the engines use.
    static constexpr qint64 kLogInformation = 0;
    static constexpr qint64 kLogError = 2;
    static constexpr qint64 kLogControlLine = 3;
    /// How long a request to the client is waited for: long enough for a person at a prompt.
    static constexpr std::chrono::milliseconds kAnswerLimit{std::chrono::minutes(10)};

    QFVPNConnection();
    explicit QFVPNConnection(std::unique_ptr<QFVPNConfiguration> configuration);
    /// Joins the session thread, unless the last reference goes away on that thread itself.
    virtual ~QFVPNConnection();
    QFVPNConnection(const QFVPNConnection&) = delete;
    QFVPNConnection& operator=(const QFVPNConnection&) = delete;
    /// Tests shorten the answer limit; set before the connection starts.
    void setAnswerLimit(std::chrono::milliseconds limit) { m_answerLimit = limit; }

    // Control.
    /// In state 2 only: starts the session thread. The state is not changed here.
    void connect();
    /// In state 2 only: runs the session on the calling thread.
    void connectOnCurrentThread();
    /// Reports nothing in states 2 and 3; otherwise marks the connection manually disconnected,
    /// reports state 3 on the calling thread and wakes a session that waits for an answer. The
    /// session's report of state 2 waits until that report of state 3 is made, so a client never
    /// hears "disconnecting" after "disconnected". A disconnect is never lost: one that comes
    /// before the session has reported its first state (the connection is listed, and may be asked
    /// to go, before its thread runs) makes the session's waits end without an answer.
    virtual void disconnect();
    /// Answers; the base ignores them.
    virtual void sendUsername(const QString& username, const QString& password,
                              const QString& reference);
    virtual void sendPassword(const QString& password, const QString& reference);
    virtual void sendString(const QString& string, const QString& reference);
    /// Takes the tunnel's routes away and puts them back; engines without that ignore them.
    virtual void suspend() {}
    virtual void resume() {}
    /// Blocks until the session thread has ended (returns at once on that thread itself or when
    /// none was started).
    void waitForSessionThread();

    std::shared_ptr<QFVPNConnectionDelegate> delegate() const;
    void setDelegate(const std::shared_ptr<QFVPNConnectionDelegate>& delegate);
    QVariant reference() const;
    void setReference(const QVariant& reference);

    // Queries.
    QString getUUID() const { return m_uuid; }
    qint64 getState() const { return m_state.load(); }
    bool isActive() const { return getState() != Disconnected; }
    /// The state's name; null for a value outside the table.
    static QString stateString(qint64 state);
    QString getStateString() const { return stateString(getState()); }
    static QString dnsModeString(qint64 mode);
    /// Whole seconds since the state became connected; 0 in any other state.
    qint64 getTimeConnected() const;
    QString getTimeConnectedString() const { return QStringLiteral(""); }
    qint64 getDNSMode() const { return 0; }
    trafficPair getTrafficRates() const { return {}; }
    QString vpnProtocol() const { return m_vpnProtocol; }
    QString vpnProtocolDisplayName() const { return m_vpnProtocolDisplayName; }
    bool manuallyDisconnected() const { return m_manuallyDisconnected.load(); }
    /// The stored lines, oldest first: "yyyy-MM-dd HH:mm:ss: text".
    QStringList logLines() const;
    /// Filled by the session before it reports state 0.
    QList<QFIPAddress> dnsServers() const;
    QList<QFIPAddress> winsServers() const;

protected:
    // The session's side.
    void setState(qint64 state);
    void stateChanged(qint64 state);
    void logChanged(qint64 level, const QString& line);
    void trafficRateUpdate(qint64 inRate, qint64 outRate);
    void needUsernamePassword(const QString& reference);
    void needPassword(const QString& reference);
    void needString(const QString& reference, const QString& data);
    void usernamePasswordAuthFailed();
    /// Tells the delegate the tunnel's routes go next (see QFVPNConnectionDelegate).
    void tunnelEnding(const QString& interfaceName);
    /// Stores "time: text" (keeping the latest 1,000 lines) and reports the bare text.
    void appendToLog(qint64 level, const QString& text);

    /// Raises the wait flag. Call it before sending the request, so that an answer that arrives
    /// before `waitForEvent` starts still ends the wait.
    void beginWaitForEvent();
    /// Blocks until an answer ends the wait, the connection goes down (state 2 or 3), or the
    /// answer limit passes (an answer the client never sent, or one that named no connection, is
    /// never coming; the time is logged). True only for an answer on a connection that is not
    /// going down: a wait that the end of the connection cut short is no answer.
    bool waitForEvent();
    /// Ends the wait; the answer operations store their answer first.
    void endWaitForEvent();

    /// The session body; the base has none.
    virtual void connectionProcessing() {}

    QFVPNConfiguration* vpnConfiguration() const { return m_vpnConfiguration.get(); }
    QFNetworkInterface& networkInterface() { return *m_networkInterface; }
    void setNetworkInterface(std::unique_ptr<QFNetworkInterface> networkInterface) {
        m_networkInterface = std::move(networkInterface);
    }
    void setVPNProtocol(const QString& word, const QString& displayName);
    void setDNSMode(qint64 mode) { m_dnsMode = mode; }

    void setDNSAndWINSServers(const QList<QFIPAddress>& dnsServers,
                              const QList<QFIPAddress>& winsServers);

private:
    bool isGoingDown() const;

    const QString m_uuid;
    std::unique_ptr<QFVPNConfiguration> m_vpnConfiguration;
    QString m_vpnProtocol = QStringLiteral("generic");
    QString m_vpnProtocolDisplayName = QStringLiteral("Generic Protocol");
    std::atomic<qint64> m_state{Disconnected};
    std::atomic<qint64> m_connectedSince{0}; ///< seconds since the epoch when state 0 began
    std::unique_ptr<QFNetworkInterface> m_networkInterface;
    qint64 m_dnsMode = DNSOff;
    std::atomic<bool> m_manuallyDisconnected{false};
    std::atomic<bool> m_disconnectRequested{false}; ///< sticky: any disconnect, even an early one

    QFConnectionLog m_log{kMaximumLogLines};
    mutable std::mutex m_serversLock; ///< guards m_dnsServers, m_winsServers
    QList<QFIPAddress> m_dnsServers;
    QList<QFIPAddress> m_winsServers;

    /// Guards m_waitingForEvent, m_disconnectReporter; the condition's lock.
    std::mutex m_waitLock;
    std::condition_variable m_waitForEvent;
    bool m_waitingForEvent = false;
    std::chrono::milliseconds m_answerLimit = kAnswerLimit; // set before the session starts
    /// The thread reporting state 3 for `disconnect`, from the moment it set the state until its
    /// report is made; empty otherwise.
    std::optional<std::thread::id> m_disconnectReporter;

    mutable std::mutex m_controlLock; ///< guards m_thread, m_started, m_delegate, m_reference
    std::thread m_thread;
    bool m_started = false;
    std::weak_ptr<QFVPNConnectionDelegate> m_delegate;
    QVariant m_reference;
};
