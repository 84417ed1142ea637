#include "framework/ipc/QFTolvaneIPCConnection.h"

#include "framework/core/QFLog.h"
#include "framework/core/QFSpinWait.h"
#include "framework/core/QFThreadEnd.h"
#include "framework/ipc/QFIPCStream.h"
#include "framework/ipc/QFTolvaneIPCDelegate.h"

#include <sys/socket.h>

#include <cerrno>

namespace {

const QString kSubsystem = QStringLiteral("ipc");
const QString kCommand = QStringLiteral("command");
const QString kContent = QStringLiteral("content");
const QString kStatus = QStringLiteral("status");

} // namespace

std::shared_ptr<QFTolvaneIPCConnection>
QFTolvaneIPCConnection::ipcConnectionWithConnection(QFFileDescriptor socket,
                                                    std::weak_ptr<QFTolvaneIPCDelegate> delegate,
                                                    bool shouldLimitAccess) {
    auto channel = suspendedConnectionWithConnection(std::move(socket), std::move(delegate),
                                                     shouldLimitAccess);
    channel->resume();
    return channel;
}

std::shared_ptr<QFTolvaneIPCConnection> QFTolvaneIPCConnection::suspendedConnectionWithConnection(
    QFFileDescriptor socket, std::weak_ptr<QFTolvaneIPCDelegate> delegate, bool shouldLimitAccess) {
    return std::make_shared<QFTolvaneIPCConnection>(Tag{}, std::move(socket), std::move(delegate),
                                                    shouldLimitAccess);
}

std::shared_ptr<QFTolvaneIPCConnection>
QFTolvaneIPCConnection::ipcConnectionWithDelegate(std::weak_ptr<QFTolvaneIPCDelegate> delegate,
                                                  const QString& socketPath) {
    QFResult<QFFileDescriptor> socket = QFIPCStream::connectToPath(socketPath);
    // A channel that could not connect still exists and ends at once, so its owner learns of the
    // failure the same way as of any other end: nothing from sends, one clientDisconnected.
    return ipcConnectionWithConnection(socket ? std::move(socket).value() : QFFileDescriptor(),
                                       std::move(delegate));
}

std::shared_ptr<QFTolvaneIPCConnection> QFTolvaneIPCConnection::ipcConnection() {
    return ipcConnectionWithDelegate({});
}

QFTolvaneIPCConnection::QFTolvaneIPCConnection(Tag, QFFileDescriptor socket,
                                               std::weak_ptr<QFTolvaneIPCDelegate> delegate,
                                               bool shouldLimitAccess)
    : m_socket(std::move(socket)), m_shouldLimitAccess(shouldLimitAccess),
      m_delegate(std::move(delegate)), m_requestQueue(QStringLiteral("ipc.requests")),
      m_cancelQueue(QString::fromLatin1(kCancelQueueLabel)) {}

QFTolvaneIPCConnection::~QFTolvaneIPCConnection() {
    // The reader holds a reference until it returns, so it has ended or is returning now.
    joinOrDetach(m_reader);
}

void QFTolvaneIPCConnection::resume() {
    m_selfReference = shared_from_this();
    m_reader = std::thread([self = shared_from_this()] { self->readLoop(); });
}

std::shared_ptr<QFTolvaneIPCDelegate> QFTolvaneIPCConnection::delegate() const {
    std::scoped_lock lock(m_delegateLock);
    return m_delegate.lock();
}

void QFTolvaneIPCConnection::setDelegate(std::weak_ptr<QFTolvaneIPCDelegate> delegate) {
    std::scoped_lock lock(m_delegateLock);
    m_delegate = std::move(delegate);
}

void QFTolvaneIPCConnection::readLoop() {
    const int fd = m_socket.get();
    while (fd >= 0) {
        // A peer in conversation sends its next frame within microseconds; a reader still
        // watching takes it without a kernel wake-up.
        spinWhile([fd] {
            char byte = 0;
            return ::recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT) < 0 && errno == EAGAIN;
        });
        QFResult<QByteArray> header = QFIPCStream::readExactly(fd, QFIPCFrame::kHeaderSize);
        if (!header) {
            break;
        }
        const quint32 length = QFIPCFrame::payloadLength(header.value());
        if (length > QFIPCFrame::kMaxPayloadSize) {
            QFLog::warning(kSubsystem, QStringLiteral("frame of %1 bytes refused; ending channel")
                                           .arg(length));
            break;
        }
        QFResult<QByteArray> payload = QFIPCStream::readExactly(fd, length);
        if (!payload) {
            break;
        }
        QFResult<QFIPCFrame> frame = QFIPCFrame::decode(payload.value());
        if (!frame) {
            QFLog::warning(kSubsystem, QStringLiteral("malformed frame (%1); ending channel")
                                           .arg(frame.error().message));
            break;
        }
        if (frame.value().kind == QFIPCFrame::Kind::Reply) {
            std::scoped_lock lock(m_pendingLock);
            auto pending = m_pending.find(frame.value().id);
            if (pending != m_pending.end()) { // a late or unawaited reply finds no entry
                pending->second.done = true;
                pending->second.reply = std::move(frame).value().body;
                m_repliesDelivered.fetch_add(1, std::memory_order_release);
                m_replyArrived.notify_all();
            }
        } else {
            m_requestQueue.async([self = shared_from_this(), request = std::move(frame).value()] {
                self->handleRequest(request);
            });
        }
    }
    endOfStream();
}

void QFTolvaneIPCConnection::endOfStream() {
    {
        std::scoped_lock lock(m_pendingLock);
        m_streamEnded = true;
        m_streamEndedFlag.store(true, std::memory_order_release);
    }
    m_replyArrived.notify_all();
    endConnection(); // the peer must see the end too, even when only our side decided it
    m_cancelQueue.async([self = shared_from_this()] { self->connectionInvalidated(); });
}

void QFTolvaneIPCConnection::endConnection() {
    if (m_socket.isValid()) {
        // shutdown, not close: it wakes the reader and any blocked writer while the descriptor
        // number stays ours until the destructor.
        ::shutdown(m_socket.get(), SHUT_RDWR);
    }
}

void QFTolvaneIPCConnection::pinPeer(QFPeerProcess peer, QFPeerProcess::FileIdentity program) {
    m_peerCredentials = peer.credentials();
    m_pinnedPeer = std::move(peer);
    m_admittedProgram = program;
}

bool QFTolvaneIPCConnection::peerRunsAdmittedProgram() {
    if (!m_pinnedPeer) {
        return true;
    }
    if (m_peerChanged) {
        return false;
    }
    // A client that execs another program keeps its socket; what runs now must be what was
    // admitted. An exited peer cannot show what sent its last bytes, so it is not served either.
    const QFResult<QFPeerProcess::FileIdentity> running = m_pinnedPeer->executableIdentity();
    if (running && running.value() == m_admittedProgram) {
        return true;
    }
    m_peerChanged = true;
    QFLog::notice(kSubsystem, QStringLiteral("client pid %1 no longer runs its admitted program (%2); "
                                             "ending channel")
                                  .arg(m_peerCredentials.pid)
                                  .arg(running ? QStringLiteral("another program")
                                               : running.error().message));
    return false;
}

void QFTolvaneIPCConnection::handleRequest(const QFIPCFrame& frame) {
    if (!peerRunsAdmittedProgram()) {
        endConnection();
        return;
    }
    // Requests that arrived before the end of the stream are still processed: a peer may send a
    // last message and close at once, as the helper does with a connection's final state.
    const QVariant command = frame.body.value(kCommand);
    const QVariant content = frame.body.value(kContent);
    const std::shared_ptr<QFTolvaneIPCDelegate> handler = delegate();

    QFIPCFrame reply;
    reply.id = frame.id;
    reply.kind = QFIPCFrame::Kind::Reply;
    try {
        if (handler && handler->validateCommand(command, content)) {
            const Reply result =
                handler->processCommand(command.toString(), content.toMap(), shared_from_this());
            reply.body = result ? *result : QVariantMap{{kStatus, QStringLiteral("OK")}};
        } else {
            reply.body = QVariantMap{{kStatus, QStringLiteral("INVALID")},
                                     {QStringLiteral("message"), frame.body}};
        }
    } catch (const std::exception& error) {
        QFLog::error(kSubsystem, QStringLiteral("handler of a request failed: ") +
                                     QString::fromUtf8(error.what()));
        reply.body = QVariantMap{{kStatus, QStringLiteral("ERROR")},
                                 {QStringLiteral("output"), QStringList{QStringLiteral(
                                                                "Internal error")}}};
    }
    if (!writeFrame(reply)) {
        reply.body = QVariantMap{{kStatus, QStringLiteral("ERROR")},
                                 {QStringLiteral("output"),
                                  QStringList{QStringLiteral("The reply could not be encoded")}}};
        (void)writeFrame(reply);
    }
}

bool QFTolvaneIPCConnection::writeFrame(const QFIPCFrame& frame) {
    QFResult<QByteArray> bytes = QFIPCFrame::encode(frame);
    if (!bytes) {
        QFLog::error(kSubsystem, QStringLiteral("frame not sent: ") + bytes.error().message);
        return false;
    }
    std::scoped_lock lock(m_writeLock);
    if (!QFIPCStream::writeAll(m_socket.get(), bytes.value())) {
        endConnection(); // a broken stream ends the channel; the reader reports it
    }
    return true;
}

std::optional<qint64> QFTolvaneIPCConnection::sendRequest(const QString& command,
                                                          const QVariantMap& data, bool wait) {
    if (m_invalidated.load()) {
        return std::nullopt;
    }
    QFIPCFrame frame;
    frame.kind = QFIPCFrame::Kind::Request;
    frame.body = QVariantMap{{kCommand, command}, {kContent, data}};
    {
        std::scoped_lock lock(m_pendingLock);
        if (m_streamEnded) {
            return std::nullopt;
        }
        frame.id = m_nextId++;
        if (wait) {
            m_pending.emplace(frame.id, PendingReply{});
        }
    }
    QFResult<QByteArray> bytes = QFIPCFrame::encode(frame);
    if (!bytes) {
        QFLog::error(kSubsystem, QStringLiteral("request \"%1\" not sent: %2")
                                     .arg(command, bytes.error().message));
        std::scoped_lock lock(m_pendingLock);
        m_pending.erase(frame.id);
        return std::nullopt;
    }
    std::scoped_lock lock(m_writeLock);
    if (!QFIPCStream::writeAll(m_socket.get(), bytes.value())) {
        endConnection();
    }
    return frame.id; // a failed write ends the stream, which releases the wait
}

QFTolvaneIPCConnection::Reply
QFTolvaneIPCConnection::waitForReply(qint64 id, std::optional<std::chrono::milliseconds> limit,
                                     quint64 deliveredBefore) {
    // Most replies come within microseconds: watch for one before sleeping on the condition.
    spinWhile([&] {
        return m_repliesDelivered.load(std::memory_order_acquire) == deliveredBefore &&
               !m_streamEndedFlag.load(std::memory_order_acquire);
    });
    std::unique_lock lock(m_pendingLock);
    auto arrived = [&] { return m_streamEnded || m_pending[id].done; };
    if (limit) {
        m_replyArrived.wait_for(lock, *limit, arrived);
    } else {
        m_replyArrived.wait(lock, arrived);
    }
    Reply reply = std::move(m_pending[id].reply);
    m_pending.erase(id); // a reply arriving later finds no entry and is dropped
    return reply;
}

QFTolvaneIPCConnection::Reply QFTolvaneIPCConnection::sendMessage(const QString& command,
                                                                  const QVariantMap& data) {
    const quint64 delivered = m_repliesDelivered.load(std::memory_order_acquire);
    const std::optional<qint64> id = sendRequest(command, data, true);
    return id ? waitForReply(*id, std::nullopt, delivered) : std::nullopt;
}

void QFTolvaneIPCConnection::sendMessageAndDontWait(const QString& command,
                                                    const QVariantMap& data) {
    (void)sendRequest(command, data, false);
}

bool QFTolvaneIPCConnection::isEstablished() {
    const quint64 delivered = m_repliesDelivered.load(std::memory_order_acquire);
    const std::optional<qint64> id = sendRequest(QStringLiteral("ping"), {}, true);
    return id && waitForReply(*id, m_pingLimit.load(), delivered).has_value();
}

void QFTolvaneIPCConnection::disconnect() {
    m_cancelQueue.async([self = shared_from_this()] {
        if (!self->m_invalidated.load()) {
            self->endConnection();
        }
    });
}

void QFTolvaneIPCConnection::connectionEstablished() {
    if (const auto handler = delegate()) {
        handler->clientConnected(shared_from_this());
    }
}

void QFTolvaneIPCConnection::connectionInvalidated() {
    if (m_invalidated.exchange(true)) {
        return;
    }
    if (const auto handler = delegate()) {
        try {
            handler->clientDisconnected(shared_from_this());
        } catch (const std::exception& error) {
            QFLog::error(kSubsystem, QStringLiteral("end-of-channel handler failed: ") +
                                         QString::fromUtf8(error.what()));
        }
    }
    m_selfReference.reset();
}
