/** @brief The earlier helper's socket channel: sending, reading, serving and shutting down. */
#include "app/core/legacyipc/QFTolvaneLegacyIPC.h"

#include "app/core/legacyipc/LegacyIPCFrame.h"
#include "framework/core/QFLog.h"
#include "framework/core/QFPaths.h"
#include "framework/ipc/QFIPCStream.h"

#include <QFile>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <systemd/sd-daemon.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <system_error>
#include <thread>
#include <vector>

namespace {

const QString kSubsystem = QStringLiteral("legacy-ipc");

/// Reads exactly `size` bytes into `buffer`; false when the peer closed or a read failed.
bool readExactly(int descriptor, char* buffer, size_t size) {
    // A stream socket may hand over a frame in pieces, so the loop adds up partial reads.
    size_t done = 0;
    while (done < size) {
        const ssize_t count = ::recv(descriptor, buffer + done, size - done, 0);
        if (count > 0) {
            done += static_cast<size_t>(count);
        } else if (count == 0 || errno != EINTR) {
            // `EAGAIN` lands here too and would look like a closed peer, which is why descriptors
            // are made blocking before they are read.
            return false;
        }
    }
    return true;
}

// Tests the exact type, not whether the value converts: a JSON number 7 would turn into "7"
// through `toString`, but is refused here.
bool isString(const QVariant& value) {
    return value.typeId() == QMetaType::QString;
}

} // namespace

QString QFTolvaneLegacyIPC::defaultSocketPath() {
    return QFPaths::path(QFPaths::Key::LegacyHelperSocket);
}

// With the activation socket in use, a server takes the descriptor it was passed and does not bind
// the path; the path then matters only to a client that connects.
std::shared_ptr<QFTolvaneLegacyIPC> QFTolvaneLegacyIPC::create() {
    return create(defaultSocketPath(), true);
}

// The channel must be owned by a `shared_ptr`, since `startThread` and the readers call
// `shared_from_this`.
std::shared_ptr<QFTolvaneLegacyIPC> QFTolvaneLegacyIPC::create(const QString& path,
                                                               bool useLaunchdSocket) {
    return std::make_shared<QFTolvaneLegacyIPC>(path, useLaunchdSocket);
}

// Writes use MSG_NOSIGNAL, so a closed peer fails the send instead of raising SIGPIPE; the
// process's signal dispositions stay as they are.
QFTolvaneLegacyIPC::QFTolvaneLegacyIPC(QString path, bool useLaunchdSocket)
    : m_path(std::move(path)), m_useLaunchdSocket(useLaunchdSocket) {}

QFTolvaneLegacyIPC::~QFTolvaneLegacyIPC() {
    // Only reached when no thread of the channel runs (each holds the channel), so the
    // descriptor of a client that never connected its reader is the only one left.
    if (m_socket >= 0) {
        ::close(m_socket);
    }
}

// Wraps from 2147483647 to 0, since adding one there would overflow a signed integer.
int QFTolvaneLegacyIPC::nextMessageId(int last) {
    return last == INT_MAX ? 0 : last + 1;
}

// ---- Server mode -------------------------------------------------------------------------------

void QFTolvaneLegacyIPC::startServerAndBlock() {
    // The mode decides which descriptors count as live in `sendMessage`, what `shutdown` wakes and
    // what `closeReaderSocket` clears, so it is set before any client can be accepted.
    m_mode = Mode::Server;
    int listening = -1;
    if (m_useLaunchdSocket) {
        listening = getSocketFromLaunchd();
        if (listening < 0) {
            QFLog::error(kSubsystem, QStringLiteral("Failed to get socket from launchd"));
            return;
        }
        const std::scoped_lock lock(m_channelLock, m_socketLock);
        m_socket = listening;
    } else {
        if (!listen()) {
            QFLog::error(kSubsystem, QStringLiteral("Failed to listen on Unix socket"));
            return;
        }
        const std::scoped_lock lock(m_socketLock);
        listening = m_socket;
    }
    setBlocking(listening);
    {
        // `shutdown` raises `m_shutdown` before it takes this lock. It therefore either finds the
        // pipe and writes to it, or came earlier, and then the first test of the loop below sees
        // the flag.
        const std::scoped_lock lock(m_socketLock);
        int ends[2] = {-1, -1};
        if (::pipe2(ends, O_CLOEXEC) != 0) {
            QFLog::error(kSubsystem, QStringLiteral("Failed to create control pipe"));
            return;
        }
        m_wakePipe[0].reset(ends[0]);
        m_wakePipe[1].reset(ends[1]);
    }
    QFLog::notice(kSubsystem, QStringLiteral("TolvaneHelper started"));

    while (!m_shutdown) {
        // The poll has no timeout: a connection or the byte `shutdown` writes to the pipe ends the
        // wait. That byte is never read, so the pipe stays readable and a later poll could not
        // block again.
        pollfd watched[2] = {{listening, POLLIN, 0}, {m_wakePipe[0].get(), POLLIN, 0}};
        if (::poll(watched, 2, -1) < 0) {
            if (errno == EINTR) {
                continue;
            }
            QFLog::error(kSubsystem, QFError::fromErrno(errno, QStringLiteral("poll")).message);
            break;
        }
        if ((watched[0].revents & POLLIN) == 0 || m_shutdown) {
            continue;
        }
        const int client = ::accept4(listening, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0) {
            continue;
        }
        // A shutdown that comes between this test and the listing below misses the client in its
        // own pass; the loop then ends and the pass after it wakes the reader.
        if (m_shutdown) {
            ::close(client);
            continue;
        }
        {
            // Listed before its reader runs, so a shutdown from now on wakes it.
            const std::scoped_lock lock(m_activeSocketsLock);
            m_activeSockets.append(client);
        }
        // Without a thread nobody would read or close this client, so it is unlisted and closed
        // here and the server goes on accepting.
        if (!startThread([this, client] { processMessages(client); })) {
            closeReaderSocket(client);
        }
    }

    // Readers close their own descriptors once woken (shutdown has woken them already; a loop
    // that ended on a poll failure wakes them here).
    {
        const std::scoped_lock lock(m_activeSocketsLock);
        for (const int client : std::as_const(m_activeSockets)) {
            ::shutdown(client, SHUT_RDWR);
        }
    }
    {
        const std::scoped_lock lock(m_channelLock, m_socketLock);
        // A socket passed in by the service manager is neither closed nor unlinked, because the
        // manager owns it and its path. Clearing `m_socket` below keeps the destructor from
        // closing it as well.
        if (!m_useLaunchdSocket) {
            ::close(m_socket);
            QFile::remove(m_path);
        }
        m_socket = -1;
    }
    QFLog::notice(kSubsystem, QStringLiteral("TolvaneHelper finished"));
}

// Returns before the socket is necessarily listening, and a server that fails to start shows only
// in the log.
void QFTolvaneLegacyIPC::startServerOnThread() {
    startThread([this] { startServerAndBlock(); });
}

// Gives the first passed descriptor or -1. With two sockets passed, `passed` is 2, a warning is
// logged and descriptor 3 (`SD_LISTEN_FDS_START`) is returned.
int QFTolvaneLegacyIPC::getSocketFromLaunchd() {
    // systemd's socket activation stands in for launchd's check-in: the passed descriptors are
    // the job's sockets, the first one is the listening socket.
    const int passed = sd_listen_fds(0);
    if (passed < 0) {
        errno = -passed;
        QFLog::error(kSubsystem, QStringLiteral("Checkin failed"));
        return -1;
    }
    if (passed == 0) {
        QFLog::error(kSubsystem, QStringLiteral("Could not get file descriptor array"));
        return -1;
    }
    if (passed > 1) {
        QFLog::warning(kSubsystem, QStringLiteral("Some sockets in array will be ignored"));
    }
    // Accepts a Unix stream socket that is already listening, at whatever path. The call gives 0
    // for a mismatch and a negative value for an error; both are refused.
    if (sd_is_socket_unix(SD_LISTEN_FDS_START, SOCK_STREAM, 1, nullptr, 0) <= 0) {
        QFLog::error(kSubsystem,
                     QStringLiteral("Could not get file descriptor array entry: Type mismatch"));
        return -1;
    }
    return SD_LISTEN_FDS_START;
}

// A client counts from its acceptance until its reader closes the descriptor, so one that has hung
// up is still counted while its last command runs.
int QFTolvaneLegacyIPC::clientCount() const {
    const std::scoped_lock lock(m_activeSocketsLock);
    return static_cast<int>(m_activeSockets.size());
}

// The list lock is released before `shutdown`, which takes the same lock itself in server mode.
bool QFTolvaneLegacyIPC::shutdownIfNoClients() {
    {
        const std::scoped_lock lock(m_activeSocketsLock);
        if (!m_activeSockets.isEmpty()) {
            return false;
        }
    }
    // A client accepted in between is listed already, and shutdown wakes its reader.
    shutdown();
    return true;
}

// The rename also replaces a socket file left by an earlier run, on which a direct bind would fail
// as already in use. `m_socket` is set only after every step has succeeded.
bool QFTolvaneLegacyIPC::listen() {
    QFFileDescriptor listening(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!listening.isValid()) {
        QFLog::error(kSubsystem, QFError::fromErrno(errno, QStringLiteral("socket")).message);
        return false;
    }
    // Bound and listening under a temporary name first, then renamed into place, so the socket
    // file never exists without a listener behind it.
    const QByteArray path = QFile::encodeName(m_path);
    const QByteArray staging = path + ".listening." + QByteArray::number(::getpid());
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The staging name is the longer one and needs room for a terminating zero. With the 108 bytes
    // Linux gives `sun_path` and process 4242, the suffix takes 15 bytes, so `m_path` may have at
    // most 92.
    if (path.isEmpty() || staging.size() >= static_cast<qsizetype>(sizeof(address.sun_path))) {
        QFLog::error(kSubsystem,
                     QStringLiteral("bind ") + m_path + QStringLiteral(": path too long"));
        return false;
    }
    // The terminator is not copied; the zeroed `address` supplies it.
    std::memcpy(address.sun_path, staging.constData(), static_cast<size_t>(staging.size()));
    ::unlink(staging.constData());
    if (::bind(listening.get(), reinterpret_cast<const sockaddr*>(&address), sizeof(address)) !=
        0) {
        QFLog::error(kSubsystem,
                     QFError::fromErrno(errno, QStringLiteral("bind ") + m_path).message);
        return false;
    }
    // The umask cuts the mode that bind gives the file, so it is set explicitly. Connecting needs
    // write permission, which 0776 grants to owner, group and others. Doing this before the rename
    // means the final path never shows another mode.
    if (::chmod(staging.constData(), 0776) != 0 || ::listen(listening.get(), 5) != 0 ||
        ::rename(staging.constData(), path.constData()) != 0) {
        QFLog::error(kSubsystem,
                     QFError::fromErrno(errno, QStringLiteral("listen ") + m_path).message);
        ::unlink(staging.constData());
        return false;
    }
    const std::scoped_lock lock(m_channelLock, m_socketLock);
    m_socket = listening.release();
    return true;
}

// Only shuts the connection down: the reader's `recv` then ends and the reader itself unlists and
// closes the descriptor. The list test skips a number that no longer belongs to a client.
void QFTolvaneLegacyIPC::disconnectClient(int descriptor) {
    const std::scoped_lock lock(m_channelLock);
    const std::scoped_lock listLock(m_activeSocketsLock);
    if (m_activeSockets.contains(descriptor)) {
        ::shutdown(descriptor, SHUT_RDWR);
    }
}

// Picks the client that was accepted earliest among those still listed, then blocks until its
// reply or a shutdown.
std::optional<QVariantMap>
QFTolvaneLegacyIPC::sendMessageToFirstClient(const QString& command, const QVariantMap& content) {
    if (m_mode != Mode::Server) {
        return std::nullopt;
    }
    int first = -1;
    {
        const std::scoped_lock lock(m_activeSocketsLock);
        if (m_activeSockets.isEmpty()) {
            return std::nullopt;
        }
        // Only the number leaves this block: `sendMessage` takes the channel lock before the list
        // lock, so calling it with the list lock held would reverse that order. It checks again
        // that the client is still listed.
        first = m_activeSockets.first();
    }
    return sendMessage(command, content, QString(), true, first);
}

// ---- Client mode -------------------------------------------------------------------------------

bool QFTolvaneLegacyIPC::connect() {
    return connectOnNewThread(true);
}

// With `onNewThread` false the caller's thread becomes the reader, and true comes back only after
// the connection has ended.
bool QFTolvaneLegacyIPC::connectOnNewThread(bool onNewThread) {
    if (m_shutdown) {
        return false;
    }
    QFResult<QFFileDescriptor> connected = QFIPCStream::connectToPath(m_path);
    if (!connected) {
        QFLog::error(kSubsystem, QStringLiteral("Failed to connect to Unix socket: ") +
                                     connected.error().message);
        return false;
    }
    QFFileDescriptor socket = std::move(connected).value();
    setBlocking(socket.get());
    int descriptor = -1;
    {
        const std::scoped_lock lock(m_channelLock, m_socketLock);
        // Tested again under the locks, because connecting took place without them and another
        // thread may have connected or shut down meanwhile.
        if (m_shutdown || m_socket >= 0) {
            return false; // shut down meanwhile, or already connected: never reconnected
        }
        descriptor = m_socket = socket.release();
        m_socketState = true;
    }
    if (!onNewThread) {
        processMessages(descriptor);
        return true;
    }
    if (!startThread([this, descriptor] { processMessages(descriptor); })) {
        // Clearing the state stops new sends, and closing resets `m_socket` to -1. `m_shutdown`
        // stays false, so a later connect may try again.
        m_socketState = false;
        closeReaderSocket(descriptor);
        return false;
    }
    return true;
}

// Blocks until the reply or a shutdown. Before a connection the descriptor is -1 and the result is
// none. On a server `m_socket` is the listening socket, which is not in the client list, so the
// result is none there too.
std::optional<QVariantMap> QFTolvaneLegacyIPC::sendMessage(const QString& command,
                                                           const QVariantMap& content) {
    int descriptor = -1;
    {
        const std::scoped_lock lock(m_socketLock);
        descriptor = m_socket;
    }
    return sendMessage(command, content, QString(), true, descriptor);
}

// The peer still answers; `deliverReply` finds no waiter under that id and drops the reply. A
// failed send shows only in the log.
void QFTolvaneLegacyIPC::sendMessageAndDontWait(const QString& command,
                                                const QVariantMap& content) {
    int descriptor = -1;
    {
        const std::scoped_lock lock(m_socketLock);
        descriptor = m_socket;
    }
    (void)sendMessage(command, content, QString(), false, descriptor);
}

// ---- Both modes --------------------------------------------------------------------------------

std::optional<QVariantMap> QFTolvaneLegacyIPC::sendMessage(const QString& command,
                                                           const QVariantMap& content,
                                                           const QString& replyId, bool getReply,
                                                           int descriptor) {
    std::shared_ptr<Waiter> waiter;
    QString messageId;
    {
        // Held from the checks to the end of the write, so frames from several threads cannot mix
        // on the wire and each takes its own message id.
        const std::scoped_lock lock(m_channelLock);
        if (m_shutdown) {
            return std::nullopt;
        }
        // The descriptor must still be the live connection: readers close theirs only under
        // this lock, so it cannot go between this check and the write below.
        if (m_mode == Mode::Client) {
            const std::scoped_lock socketLock(m_socketLock);
            if (!m_socketState || descriptor != m_socket || descriptor < 0) {
                return std::nullopt;
            }
        } else {
            const std::scoped_lock listLock(m_activeSocketsLock);
            if (!m_activeSockets.contains(descriptor)) {
                return std::nullopt;
            }
        }
        m_lastMessageId = nextMessageId(m_lastMessageId);
        messageId = QString::number(m_lastMessageId);
        QVariantMap message{{QStringLiteral("command"), command},
                            {QStringLiteral("messageid"), messageId},
                            {QStringLiteral("content"), content}};
        // Null, not empty, marks an ordinary message, so an empty but non-null id still makes a
        // reply. A reply is itself never answered, so it never waits.
        if (!replyId.isNull()) {
            message.insert(QStringLiteral("replyid"), replyId);
            getReply = false;
        }
        // Encoding comes before the registration, so a message that is too long leaves no waiter
        // behind to remove.
        QFResult<QByteArray> frame = LegacyIPCFrame::encode(message);
        if (!frame) {
            QFLog::error(kSubsystem, frame.error().message);
            return std::nullopt;
        }
        // Registered before the first byte leaves, so an immediate reply finds its sender.
        if (getReply) {
            waiter = std::make_shared<Waiter>();
            const std::scoped_lock waitingLock(m_waitingLock);
            m_waitingMessages[messageId] = waiter;
        }
        const QFStatus sent = QFIPCStream::writeAll(descriptor, frame.value());
        if (sent.failed()) {
            QFLog::warning(kSubsystem, sent.error().message);
            // No reply can be expected after a failed write, so the entry goes at once instead of
            // staying in the map.
            if (waiter) {
                const std::scoped_lock waitingLock(m_waitingLock);
                m_waitingMessages.erase(messageId);
            }
            return std::nullopt;
        }
    }
    if (!waiter) {
        return std::nullopt;
    }

    {
        // The channel lock is already released: the reader needs it to answer incoming commands
        // and to close its socket, and other threads need it to send. The predicate also covers a
        // shutdown that happened before this wait began.
        std::unique_lock lock(waiter->lock);
        waiter->condition.wait(lock, [&] { return waiter->replied || m_shutdown; });
        // Set under the lock `deliverReply` holds while it stores: a reply is either stored by now
        // and taken below, or dropped there. None is left behind in `m_messageReplies`.
        waiter->abandoned = true;
    }
    {
        const std::scoped_lock waitingLock(m_waitingLock);
        m_waitingMessages.erase(messageId);
    }
    std::optional<QVariantMap> reply;
    {
        // The reply is taken out even during a shutdown, which then still wins: the caller gets
        // none although an answer had arrived.
        const std::scoped_lock repliesLock(m_repliesLock);
        if (m_messageReplies.contains(messageId)) {
            reply = m_messageReplies.take(messageId);
        }
    }
    if (m_shutdown) {
        return std::nullopt;
    }
    return reply;
}

// The first caller does the work; later ones return at once, perhaps before it is done. Threads
// are only woken here, not waited for; `waitUntilThreadsEnded` does that.
void QFTolvaneLegacyIPC::shutdown() {
    if (m_shutdown.exchange(true)) {
        return;
    }
    // From here a client's `sendMessage` is refused, even before its socket is shut down.
    m_socketState = false;
    {
        // Only this lock: a send blocked in the kernel holds the channel lock, and waking its
        // socket is what releases it.
        const std::scoped_lock lock(m_socketLock);
        if (m_mode == Mode::Client) {
            if (m_socket >= 0) {
                ::shutdown(m_socket, SHUT_RDWR);
            }
        } else if (m_wakePipe[1].isValid()) {
            const char wake = 1;
            (void)!::write(m_wakePipe[1].get(), &wake, 1);
        }
    }
    if (m_mode == Mode::Server) {
        // Shutting down leaves the descriptors open: each reader closes its own, so a number
        // cannot be reused while its reader still uses it.
        const std::scoped_lock lock(m_activeSocketsLock);
        for (const int client : std::as_const(m_activeSockets)) {
            ::shutdown(client, SHUT_RDWR);
        }
    }
    // Comes after `m_shutdown` is set, since woken senders test that flag to leave their wait.
    wakeWaitingSenders();
}

// Clears `O_NONBLOCK` alone and keeps the other flags; false when the flags could not be read or
// set.
bool QFTolvaneLegacyIPC::setBlocking(int descriptor) {
    const int flags = ::fcntl(descriptor, F_GETFL);
    return flags >= 0 && ::fcntl(descriptor, F_SETFL, flags & ~O_NONBLOCK) == 0;
}

// Gives none for a closed peer as well as for a bad frame, and the caller ends the connection on
// either. The stream has no mark to find the next frame by once a length has been refused.
std::optional<QVariantMap> QFTolvaneLegacyIPC::getMessage(int descriptor) {
    QByteArray header(LegacyIPCFrame::kHeaderSize, Qt::Uninitialized);
    if (!readExactly(descriptor, header.data(), static_cast<size_t>(header.size()))) {
        return std::nullopt;
    }
    // A length of 0 or of 16777217, one above the cap, is refused before the buffer below is
    // allocated.
    const quint32 length = LegacyIPCFrame::announcedLength(header);
    if (!LegacyIPCFrame::acceptsLength(length)) {
        QFLog::warning(
            kSubsystem,
            QStringLiteral("refused a frame of %1 bytes").arg(static_cast<qint64>(length)));
        return std::nullopt;
    }
    QByteArray json(static_cast<qsizetype>(length), Qt::Uninitialized);
    if (!readExactly(descriptor, json.data(), length)) {
        return std::nullopt;
    }
    QFResult<QVariantMap> message = LegacyIPCFrame::decode(json);
    if (!message) {
        QFLog::warning(kSubsystem, message.error().message);
        return std::nullopt;
    }
    return std::move(message).value();
}

// Gives a strong reference, so the delegate lives through the callback, or null once it is gone.
// The lock is released on return, so a callback may call `setDelegate`.
std::shared_ptr<QFTolvaneLegacyIPCDelegate> QFTolvaneLegacyIPC::delegate() const {
    const std::scoped_lock lock(m_delegateLock);
    return m_delegate.lock();
}

void QFTolvaneLegacyIPC::setDelegate(std::weak_ptr<QFTolvaneLegacyIPCDelegate> delegate) {
    const std::scoped_lock lock(m_delegateLock);
    m_delegate = std::move(delegate);
}

// Does not ask any thread to stop, so call `shutdown` first. Called on one of the counted threads
// it can only time out, since that thread is still running.
bool QFTolvaneLegacyIPC::waitUntilThreadsEnded(std::chrono::milliseconds limit) {
    std::unique_lock lock(m_threadsLock);
    return m_threadsEnded.wait_for(lock, limit, [this] { return m_runningThreads == 0; });
}

// ---- Readers -----------------------------------------------------------------------------------

void QFTolvaneLegacyIPC::processMessages(int descriptor) {
    // Keeps the channel alive until the last callback has returned, also when this runs on the
    // thread of the caller that connected.
    const std::shared_ptr<QFTolvaneLegacyIPC> self = shared_from_this();
    if (const auto receiver = delegate()) {
        receiver->clientConnected(self);
    }
    setBlocking(descriptor);
    while (!m_shutdown) {
        const std::optional<QVariantMap> message = getMessage(descriptor);
        if (!message) {
            break;
        }
        handleMessage(descriptor, *message);
    }
    // A client has one connection, so losing it ends the channel for good and wakes the senders
    // still waiting for replies. A server loses just this client and goes on.
    if (m_mode == Mode::Client) {
        m_socketState = false;
        shutdown();
    }
    // Closed before the delegate is told, so `clientCount` no longer includes this client and the
    // delegate can call `shutdownIfNoClients` from `clientDisconnected`.
    closeReaderSocket(descriptor);
    if (const auto receiver = delegate()) {
        receiver->clientDisconnected(self);
    }
}

// Runs on the reader's thread, so nothing more is read from this connection until the delegate
// returns. A delegate that waits here for a reply over the same connection would wait for its own
// thread.
void QFTolvaneLegacyIPC::handleMessage(int descriptor, const QVariantMap& message) {
    const QVariant command = message.value(QStringLiteral("command"));
    const QVariant messageId = message.value(QStringLiteral("messageid"));
    const QVariant content = message.value(QStringLiteral("content"));
    // A missing field gives an invalid variant and fails the same test. The message is dropped
    // without an answer, but the connection stays open, unlike after a frame that cannot be
    // decoded.
    if (!isString(command) || !isString(messageId) || content.typeId() != QMetaType::QVariantMap) {
        return;
    }
    if (command.toString() == QStringLiteral("reply")) {
        const QVariant replyId = message.value(QStringLiteral("replyid"));
        if (isString(replyId)) {
            deliverReply(replyId.toString(), content.toMap());
        }
        // A reply gets no answer, even a malformed one; otherwise two peers could answer each
        // other without end.
        return;
    }
    const std::shared_ptr<QFTolvaneLegacyIPC> self = shared_from_this();
    const auto receiver = delegate();
    QVariantMap reply;
    // `processCommand` sees only what `validateCommand` accepted. Without a delegate each command
    // is answered as INVALID, so the sender does not stay blocked.
    if (receiver && receiver->validateCommand(command.toString(), content.toMap(), self)) {
        // A delegate that returns nothing still produces a reply, with the status OK, because the
        // peer may be waiting for one.
        reply = receiver->processCommand(command.toString(), content.toMap(), descriptor, self)
                    .value_or(QVariantMap{{QStringLiteral("status"), QStringLiteral("OK")}});
    } else {
        QFLog::warning(kSubsystem, QStringLiteral("Invalid command"));
        reply = {{QStringLiteral("status"), QStringLiteral("INVALID")},
                 {QStringLiteral("message"), message}};
    }
    (void)sendMessage(QStringLiteral("reply"), reply, messageId.toString(), false, descriptor);
}

// Hands a reply to the thread blocked in `sendMessage`. If that sent message id "8", a reply with
// replyid "8" finds its waiter; an unknown id or one already given up is ignored.
void QFTolvaneLegacyIPC::deliverReply(const QString& replyId, const QVariantMap& content) {
    std::shared_ptr<Waiter> waiter;
    {
        const std::scoped_lock lock(m_waitingLock);
        const auto found = m_waitingMessages.find(replyId);
        if (found == m_waitingMessages.end()) {
            return; // nobody waits for it
        }
        // The copied pointer keeps the waiter alive when its sender erases the map entry, and lets
        // the map lock go before the waiter's lock is taken.
        waiter = found->second;
    }
    const std::scoped_lock lock(waiter->lock);
    if (waiter->abandoned) {
        return;
    }
    {
        // Stored before `replied` is set, so a sender that wakes finds its reply in the map.
        const std::scoped_lock repliesLock(m_repliesLock);
        m_messageReplies.insert(replyId, content);
    }
    waiter->replied = true;
    waiter->condition.notify_all();
}

void QFTolvaneLegacyIPC::closeReaderSocket(int descriptor) {
    // The channel lock waits out a send in progress on this descriptor (woken by shutdown(2), it
    // fails at once), and no later send can pick the descriptor up again.
    const std::scoped_lock lock(m_channelLock, m_socketLock);
    if (m_mode == Mode::Client) {
        // Cleared before the close, so neither a later send nor the destructor uses a number the
        // system may already have given away.
        if (m_socket == descriptor) {
            m_socket = -1;
        }
    } else {
        const std::scoped_lock listLock(m_activeSocketsLock);
        // Unlisted before the close: the next accept can receive the same number, and removing it
        // afterwards could strike out the new client.
        m_activeSockets.removeAll(descriptor);
    }
    ::close(descriptor);
}

// Copies the waiters first, so the map lock and a waiter's lock are not held together.
void QFTolvaneLegacyIPC::wakeWaitingSenders() {
    std::vector<std::shared_ptr<Waiter>> waiters;
    {
        const std::scoped_lock lock(m_waitingLock);
        for (const auto& [id, waiter] : m_waitingMessages) {
            waiters.push_back(waiter);
        }
    }
    for (const auto& waiter : waiters) {
        // A sender tests its predicate and goes to sleep under this lock. Taking it here keeps the
        // notification from falling between the two, where it would be lost and the sender would
        // sleep on.
        const std::scoped_lock lock(waiter->lock);
        waiter->condition.notify_all();
    }
}

// Runs `body` on a detached thread that holds a reference to the channel, so the channel cannot be
// destroyed under it.
bool QFTolvaneLegacyIPC::startThread(std::function<void()> body) {
    {
        const std::scoped_lock lock(m_threadsLock);
        // Counted before the thread exists, so `waitUntilThreadsEnded` cannot see zero while one
        // is about to start. The failure path below takes the count back.
        ++m_runningThreads;
    }
    try {
        std::thread([self = shared_from_this(), body = std::move(body)] {
            body();
            // The lock is released before the captured reference, so the channel and its mutex
            // still exist when it unlocks, even if this thread held the last reference.
            const std::scoped_lock lock(self->m_threadsLock);
            --self->m_runningThreads;
            self->m_threadsEnded.notify_all();
        }).detach();
        return true;
    } catch (const std::system_error& error) {
        QFLog::error(kSubsystem,
                     QStringLiteral("start thread: ") + QString::fromLocal8Bit(error.what()));
        const std::scoped_lock lock(m_threadsLock);
        --m_runningThreads;
        m_threadsEnded.notify_all();
        return false;
    }
}
