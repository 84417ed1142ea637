/** @brief The earlier helper's socket channel: JSON requests and replies matched by identifier. */
#pragma once

#include "app/core/legacyipc/QFTolvaneLegacyIPCDelegate.h"
#include "framework/core/QFFileDescriptor.h"

#include <QList>
#include <QMap>
#include <QString>
#include <QVariantMap>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

/// A message channel over a unix-domain stream socket, one `LegacyIPCFrame` per message. A helper
/// of the earlier generation serves it; the application uses the client mode only, to ask such a
/// helper to update or remove itself. The server mode (a listening socket of its own, or one
/// passed by systemd; one reader per client) is the other end of the same protocol.
///
/// Messages are {"command", "messageid", "content"} plus "replyid" on replies (command "reply").
/// Every message sent takes the next identifier of this channel (1, 2, ... 2147483647, then 0).
/// A waiting send has no time limit of its own: its reply or `shutdown` releases it, so a caller
/// that needs a limit calls `shutdown` from another thread.
///
/// Descriptors: the thread that reads a connection is the one that closes it. `shutdown` and
/// `disconnectClient` only wake that reader (shutdown(2) with SHUT_RDWR), so no descriptor is
/// closed while another thread may still block on it or write to it.
///
/// Thread contract: any thread may send, shut down and ask the client count; sends are
/// serialised. The delegate is called on reader threads. Every thread the channel starts holds
/// the channel alive until it ends, so the creator may let go of it at any time.
class QFTolvaneLegacyIPC : public std::enable_shared_from_this<QFTolvaneLegacyIPC> {
public:
    enum class Mode { Server = 0, Client = 1 };

    /// The socket an earlier helper serves.
    static QString defaultSocketPath();
    /// A client of `defaultSocketPath`; as a server it would take its socket from systemd.
    static std::shared_ptr<QFTolvaneLegacyIPC> create();
    static std::shared_ptr<QFTolvaneLegacyIPC> create(const QString& path, bool useLaunchdSocket);
    QFTolvaneLegacyIPC(QString path, bool useLaunchdSocket);
    ~QFTolvaneLegacyIPC();
    QFTolvaneLegacyIPC(const QFTolvaneLegacyIPC&) = delete;
    QFTolvaneLegacyIPC& operator=(const QFTolvaneLegacyIPC&) = delete;

    /// The identifier after `last`.
    static int nextMessageId(int last);

    // Server mode.
    /// Serves on the calling thread until `shutdown`; returns at once when no listening socket
    /// could be had (logged).
    void startServerAndBlock();
    void startServerOnThread();
    /// The listening socket systemd passed to this process, or -1 (logged).
    static int getSocketFromLaunchd();
    int clientCount() const;
    /// Shuts the channel down when no client is connected; true when it did.
    bool shutdownIfNoClients();
    /// Makes the listening socket at the path (mode 0776).
    bool listen();
    /// Wakes the reader of client `descriptor`, which then closes it.
    void disconnectClient(int descriptor);
    /// Sends to the first connected client and waits for its reply; none without a client, and
    /// always none in client mode.
    std::optional<QVariantMap> sendMessageToFirstClient(const QString& command,
                                                        const QVariantMap& content = {});

    // Client mode.
    /// `connectOnNewThread(true)`.
    bool connect();
    /// Connects to the path and starts the reader on a new thread, or (false) on the calling
    /// thread, which then returns only when the connection has ended.
    bool connectOnNewThread(bool onNewThread);
    /// Sends and waits for the reply; none when nothing could be sent, on `shutdown`, or when the
    /// connection ended first.
    std::optional<QVariantMap> sendMessage(const QString& command, const QVariantMap& content = {});
    void sendMessageAndDontWait(const QString& command, const QVariantMap& content = {});

    /// Ends the channel; a second call does nothing. Waiting senders return none; readers and the
    /// accept loop are woken and end on their own threads.
    void shutdown();
    /// Clears the descriptor's non-blocking flag; false when its flags cannot be read or written.
    static bool setBlocking(int descriptor);
    /// Reads one frame; none when the connection ended, a read fell short, the length is 0 or
    /// above the cap, or the text is not a JSON dictionary.
    static std::optional<QVariantMap> getMessage(int descriptor);

    /// The one sending routine. With `replyId` the message is a reply and never waits.
    std::optional<QVariantMap> sendMessage(const QString& command, const QVariantMap& content,
                                           const QString& replyId, bool getReply, int descriptor);

    std::shared_ptr<QFTolvaneLegacyIPCDelegate> delegate() const;
    void setDelegate(std::weak_ptr<QFTolvaneLegacyIPCDelegate> delegate);

    Mode mode() const { return m_mode; }
    bool isShutDown() const { return m_shutdown; }
    /// Waits until every thread this channel started has ended; false when `limit` passed first.
    /// For owners that must know the socket is closed (tests, a process about to exit).
    bool waitUntilThreadsEnded(std::chrono::milliseconds limit);

private:
    /// One sender waiting for its reply.
    struct Waiter {
        std::mutex lock; // guards replied, abandoned
        std::condition_variable condition;
        bool replied = false;
        /// The sender stopped waiting: a reply arriving now is dropped, not stored.
        bool abandoned = false;
    };

    void processMessages(int descriptor);
    void handleMessage(int descriptor, const QVariantMap& message);
    void deliverReply(const QString& replyId, const QVariantMap& content);
    /// Ends a reader: closes its descriptor once no send can be using it.
    void closeReaderSocket(int descriptor);
    void wakeWaitingSenders();
    /// Runs `body` on a detached thread that keeps the channel alive; false when none started.
    bool startThread(std::function<void()> body);

    const QString m_path;
    const bool m_useLaunchdSocket;
    std::atomic<Mode> m_mode{Mode::Client};
    std::atomic<bool> m_shutdown{false};
    /// Client: the connection is up (set under m_channelLock, cleared by the reader or shutdown).
    std::atomic<bool> m_socketState{false};

    /// Serialises whole sends and guards m_lastMessageId. Taken before m_socketLock,
    /// m_waitingLock and m_activeSocketsLock, never after them.
    mutable std::mutex m_channelLock;
    int m_lastMessageId = 0;
    /// Guards m_socket, which changes only with m_channelLock held too (so either lock suffices
    /// to read it). `shutdown` takes only this one, so a send blocked in the kernel never holds
    /// it up.
    mutable std::mutex m_socketLock;
    /// Client: the connected socket; server: the listening socket. -1 when none.
    int m_socket = -1;

    /// Guards m_waitingMessages; nothing else is taken while it is held.
    std::mutex m_waitingLock;
    std::map<QString, std::shared_ptr<Waiter>> m_waitingMessages;
    /// Guards m_messageReplies; taken inside a Waiter's lock, never around another lock.
    std::mutex m_repliesLock;
    QMap<QString, QVariantMap> m_messageReplies;
    /// Guards m_activeSockets; nothing else is taken while it is held.
    mutable std::mutex m_activeSocketsLock;
    QList<int> m_activeSockets;

    /// Server: read end, write end; the write end wakes the accept loop at shutdown. Guarded by
    /// m_socketLock.
    QFFileDescriptor m_wakePipe[2];

    mutable std::mutex m_delegateLock; // guards m_delegate
    std::weak_ptr<QFTolvaneLegacyIPCDelegate> m_delegate;

    std::mutex m_threadsLock; // guards m_runningThreads
    std::condition_variable m_threadsEnded;
    int m_runningThreads = 0;
};
