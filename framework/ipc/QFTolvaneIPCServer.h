/** @brief The helper's listener: admits connecting clients and wraps each in a channel. */
#pragma once

#include "framework/core/QFFileDescriptor.h"
#include "framework/ipc/QFIPCChannelLimits.h"
#include "framework/ipc/QFTolvaneIPCDelegate.h"
#include "framework/ipc/admission/QFClientAdmission.h"

#include <QString>
#include <QVariantMap>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

/// Serves the helper's socket: the one systemd passed at activation, else one it binds itself
/// (mode 0666). Each admitted client becomes a `QFTolvaneIPCConnection` whose delegate is this
/// listener; requests, connects and disconnects are forwarded to this listener's own delegate, the
/// helper's central object. Clients are accepted on the listener's own thread; the admission check
/// runs there, synchronously, before the channel reads anything. All operations are thread-safe.
///
/// What clients may hold is bounded: channels per user and in all (a client over either cap is
/// closed at once, and the refusal logged), and per channel the queues and time limits of
/// `QFIPCChannelLimits`, so that a silent or half-speaking peer is ended.
class QFTolvaneIPCServer : public QFTolvaneIPCDelegate,
                           public std::enable_shared_from_this<QFTolvaneIPCServer> {
    struct Tag {};

public:
    struct Limits {
        static constexpr int kMaxChannelsPerUser = 64;
        static constexpr int kMaxChannels = 256;

        int maxChannelsPerUser = kMaxChannelsPerUser;
        int maxChannels = kMaxChannels;
        QFIPCChannelLimits channel = QFIPCChannelLimits::accepted();
    };

    /// `infoPlist` is the helper's own Info.plist, which names the service; `socketPath` is where
    /// to listen when systemd passes no socket; `admission` judges each connecting process (without
    /// one the listener does not start).
    static std::shared_ptr<QFTolvaneIPCServer>
    tolvaneIPCServer(QVariantMap infoPlist, QString socketPath,
                     std::unique_ptr<QFClientAdmission> admission);

    QFTolvaneIPCServer(Tag, QVariantMap infoPlist, QString socketPath,
                       std::unique_ptr<QFClientAdmission> admission);
    ~QFTolvaneIPCServer() override;
    QFTolvaneIPCServer(const QFTolvaneIPCServer&) = delete;
    QFTolvaneIPCServer& operator=(const QFTolvaneIPCServer&) = delete;

    /// Starts listening when the service name and the admission check are present; false (and a
    /// log line) when it does not listen.
    bool startServer();
    /// `startServer`, then blocks the calling thread until `stopServer`.
    void startServerAndBlock();
    /// Stops accepting, removes a socket file it bound itself, ends every channel it accepted
    /// (each delegate hears the end as usual) and releases `startServerAndBlock`.
    void stopServer();
    /// Tests shorten the limits; set before `startServer`.
    void setLimits(const Limits& limits);

    /// "CFBundleIdentifier" of the own Info.plist when it is a string, else an empty string.
    QString getServiceName() const;
    /// The full-access allowed-client requirement text of the own Info.plist.
    QString getSignatureInfoRequirement() const;
    /// The allowed-client requirement text of the own Info.plist, with the lower bundle versions
    /// (limited access) when `allowLowerVersion`.
    QString getSignatureInfoRequirementWithAllowLowerVersion(bool allowLowerVersion) const;
    /// The same, for the Info.plist `infoPlist`: the clauses of its "QFAllowedClients" entries
    /// joined as "(c1) or (c2) ..."; a null QString when the array is missing or empty or an entry
    /// is malformed (QFAllowedClientRequirement).
    static QString getSignatureInfoRequirement(const QVariantMap& infoPlist);
    static QString getSignatureInfoRequirementWithAllowLowerVersion(const QVariantMap& infoPlist,
                                                                    bool allowLowerVersion);
    int clientCount() const;
    /// Clients accepted whose admission check has not finished yet (it reads their program, which
    /// takes a while for a large one).
    int admissionsInProgress() const { return m_admissionsInProgress.load(); }
    bool allowLimitedAccessConnections() const { return m_allowLimitedAccessConnections.load(); }
    void setAllowLimitedAccessConnections(bool allow) {
        m_allowLimitedAccessConnections.store(allow);
    }
    std::shared_ptr<QFTolvaneIPCDelegate> delegate() const;
    void setDelegate(std::weak_ptr<QFTolvaneIPCDelegate> delegate);

    // Forwarded to the delegate; clientDisconnected first drops the channel from the client list.
    bool validateCommand(const QVariant& command, const QVariant& content) override;
    std::optional<QVariantMap>
    processCommand(const QString& command, const QVariantMap& content,
                   const std::shared_ptr<QFTolvaneIPCConnection>& client) override;
    void clientConnected(const std::shared_ptr<QFTolvaneIPCConnection>& client) override;
    void clientDisconnected(const std::shared_ptr<QFTolvaneIPCConnection>& client) override;

private:
    QFResult<QFFileDescriptor> openListeningSocket();
    void acceptLoop();
    void admit(QFFileDescriptor socket);
    /// Why a new channel of user `uid` may not be opened now, or an empty string.
    QString capacityRefusal(uid_t uid) const;

    const QVariantMap m_infoPlist;
    const QString m_socketPath;
    const std::unique_ptr<QFClientAdmission> m_admission;
    std::atomic<bool> m_allowLimitedAccessConnections{false};
    std::atomic<int> m_admissionsInProgress{0};

    mutable std::mutex m_delegateLock; // guards m_delegate
    std::weak_ptr<QFTolvaneIPCDelegate> m_delegate;

    mutable std::mutex m_connectionsLock; // guards m_connections, m_limits
    std::vector<std::shared_ptr<QFTolvaneIPCConnection>> m_connections;
    Limits m_limits;

    std::mutex m_listenerLock; // guards m_listening, m_boundPath, m_stopped, m_acceptThread
    std::condition_variable m_stoppedChanged;
    QFFileDescriptor m_listening;
    QFFileDescriptor m_wake; // eventfd that tells the accept thread to return
    QString m_boundPath;     // socket file we created, removed on stop
    bool m_stopped = false;
    std::thread m_acceptThread;
};
