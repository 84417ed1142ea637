/** @brief The helper's listener: admits connecting clients and wraps each in a channel. */
#pragma once

#include "framework/core/QFFileDescriptor.h"
#include "framework/core/QFLogSummary.h"
#include "framework/ipc/QFIPCChannelLimits.h"
#include "framework/ipc/QFTolvaneIPCDelegate.h"
#include "framework/ipc/admission/QFClientAdmission.h"

#include <QString>
#include <QVariantMap>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <stop_token>
#include <thread>
#include <vector>

/// Serves the helper's socket: the one systemd passed at activation, else one it binds itself
/// (mode 0666). Each admitted client becomes a `QFTolvaneIPCConnection` whose delegate is this
/// listener; requests, connects and disconnects are forwarded to this listener's own delegate, the
/// helper's central object. All operations are thread-safe.
///
/// Clients are accepted on the listener's own thread, which does nothing a peer could slow down:
/// it reads the credentials the kernel took at connect(), checks the caps and asks the admission
/// for its first look at those credentials; then it pins the peer (a pidfd and its /proc
/// directory) and notes the program the peer runs, by device and inode, without waiting on that
/// program's file system. Each client is then judged on a thread of its own, before its channel
/// reads anything, at most `Limits::maxAdmissionsPerUser` of a user at once (the others wait their
/// turn). A client whose program changed between its accept and its judging is refused: what was
/// judged must be what connected. A client not judged within `Limits::admissionLimit` of its
/// accept is refused (its socket shut down) and its judging asked to stop; until that thread
/// returns it still counts against its user, so a user whose clients make the judging hang (a file
/// on a stalled file system) holds up only that user's own new clients.
///
/// What clients may hold is bounded: sockets per user and in all (channels open and clients
/// waiting to be judged together), channels in all, and admissions in progress per user. A client
/// over a cap is closed at once, and the refusal logged (a user refused again and again gets one
/// line at once and then a count per `Limits::refusalLogInterval`); the caps on channels are
/// checked again when a judged client is let in. Per channel the queues and time limits of
/// `QFIPCChannelLimits` apply, so that a silent or half-speaking peer is ended. The per-user caps
/// are far below the overall one, so that no few users can fill it and lock the others out.
class QFTolvaneIPCServer : public QFTolvaneIPCDelegate,
                           public std::enable_shared_from_this<QFTolvaneIPCServer> {
    struct Tag {};

public:
    struct Limits {
        /// The application holds one global channel, one per running connection and a few
        /// short-lived ones.
        static constexpr int kMaxChannelsPerUser = 16;
        static constexpr int kMaxChannels = 1024;
        static constexpr int kMaxAdmissionsPerUser = 4;
        static constexpr std::chrono::milliseconds kAdmissionLimit{5'000};
        /// Descriptors one channel holds open: its socket, its reader's wake-up, and the pidfd
        /// and /proc directory its peer is pinned by. A client waiting to be judged holds all
        /// but the wake-up.
        static constexpr int kDescriptorsPerChannel = 4;
        static constexpr std::chrono::milliseconds kRefusalLogInterval{10'000};

        int maxChannelsPerUser = kMaxChannelsPerUser;
        int maxChannels = kMaxChannels;
        int maxAdmissionsPerUser = kMaxAdmissionsPerUser;
        std::chrono::milliseconds admissionLimit = kAdmissionLimit;
        std::chrono::milliseconds refusalLogInterval = kRefusalLogInterval;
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
    /// Accepts no more clients and refuses those still being judged; the channels already open
    /// go on. Until `stopServer`, new clients wait unanswered in the socket's queue.
    void stopAccepting();
    /// `stopAccepting`, then removes a socket file it bound itself, ends every channel it accepted
    /// (each delegate hears the end as usual) and releases `startServerAndBlock`.
    void stopServer();
    /// Blocks until every channel accepted has ended, or `limit` has passed; false then. A channel
    /// ends only after the requests it had read were served and their replies written (or its
    /// peer went), so after `stopServer` this is the wait for the last replies.
    bool waitForClientsToEnd(std::chrono::milliseconds limit);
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
    /// Clients accepted whose admission check has neither finished nor run out of time yet (it
    /// reads their program, which takes a while for a large one).
    int admissionsInProgress() const;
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
    /// A client between its accept and the end of its judging.
    struct PendingAdmission {
        PendingAdmission(QFFileDescriptor acceptedSocket, QFPeerProcess pinnedPeer,
                         QFPeerProcess::FileIdentity programAtAccept,
                         std::chrono::steady_clock::time_point judgedBy)
            : socket(std::move(acceptedSocket)), peer(std::move(pinnedPeer)),
              program(programAtAccept), deadline(judgedBy) {}

        QFFileDescriptor socket; ///< closed only when both the list and the judge let go
        QFPeerProcess peer;      ///< pinned at accept; moved to the channel by the judge
        const QFPeerCredentials credentials = peer.credentials();
        const QFPeerProcess::FileIdentity program; ///< what it ran when it was accepted
        const std::chrono::steady_clock::time_point deadline;
        std::stop_source stop; ///< requested once it is refused for time or the listener stops
        bool open = true; ///< false once judged or refused for time; guarded by m_admissionsLock
        bool judging = false; ///< a judge runs for it; guarded by m_admissionsLock
    };

    QFResult<QFFileDescriptor> openListeningSocket();
    void acceptLoop();
    /// Checks the caps and the credentials, pins the peer and hands it to a judging thread.
    void accepted(QFFileDescriptor socket, quint64 acceptedAt);
    /// The judging thread's body: asks the admission check, then opens the channel unless the
    /// client was refused meanwhile; then starts the judging of the user's next client.
    void judge(const std::shared_ptr<PendingAdmission>& pending);
    /// Starts a judge for `pending`; called with m_admissionsLock held.
    void startJudging(const std::shared_ptr<PendingAdmission>& pending);
    void openChannel(const std::shared_ptr<PendingAdmission>& pending, QFFileDescriptor socket,
                     const QFClientAdmission::Decision& decision);
    /// Refuses the clients whose time ran out; returns how long until the next deadline.
    std::chrono::milliseconds refuseLateAdmissions();
    /// Logs the refusal of a client of user `uid`, or counts it with the user's others of `kind`
    /// (`m_refusals`).
    void logRefusal(QFLog::Level level, uid_t uid, const char* kind, const QString& line);
    /// Has the accept thread look at its deadlines again.
    void wakeAcceptThread();
    /// Why a new client of user `uid` may not be taken now, or an empty string.
    QString capacityRefusal(uid_t uid) const;
    /// Why no further channel of user `uid` may open now, or an empty string; called with
    /// m_connectionsLock held.
    QString channelCapRefusal(uid_t uid) const;
    /// The channels of user `uid`; called with m_connectionsLock held.
    qsizetype channelsOf(uid_t uid) const;

    const QVariantMap m_infoPlist;
    const QString m_socketPath;
    const std::unique_ptr<QFClientAdmission> m_admission;
    std::atomic<bool> m_allowLimitedAccessConnections{false};
    std::atomic<bool> m_accepting{false};

    // guards m_pending, m_judging and each pending admission's `open` and `judging`
    mutable std::mutex m_admissionsLock;
    std::vector<std::shared_ptr<PendingAdmission>> m_pending;
    std::map<uid_t, int> m_judging; // judging threads still running, per user

    mutable std::mutex m_delegateLock; // guards m_delegate
    std::weak_ptr<QFTolvaneIPCDelegate> m_delegate;

    mutable std::mutex m_connectionsLock;      // guards m_connections, m_limits
    std::condition_variable m_connectionsLeft; // a channel left m_connections
    std::vector<std::shared_ptr<QFTolvaneIPCConnection>> m_connections;
    Limits m_limits;

    QFLogSummary m_refusals{QStringLiteral("ipc.listener"), Limits::kRefusalLogInterval};

    std::mutex m_listenerLock; // guards m_listening, m_boundPath, m_stopped, m_acceptThread
    std::condition_variable m_stoppedChanged;
    QFFileDescriptor m_listening;
    // eventfd that has the accept thread look again, and return once m_acceptThreadEnds is set
    QFFileDescriptor m_wake;
    std::atomic<bool> m_acceptThreadEnds{false};
    QString m_boundPath; // socket file we created, removed on stop
    bool m_stopped = false;
    std::thread m_acceptThread;
};
