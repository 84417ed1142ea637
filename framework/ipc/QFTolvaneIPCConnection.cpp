#include "framework/ipc/QFTolvaneIPCConnection.h"

#include "framework/core/QFLog.h"
#include "framework/core/threads/QFSpinWait.h"
#include "framework/core/threads/QFThreadEnd.h"
#include "framework/ipc/QFDecodingBudget.h"
#include "framework/ipc/QFIPCStream.h"
#include "framework/ipc/QFTolvaneIPCDelegate.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace {

const QString kSubsystem = QStringLiteral("ipc");
const QString kCommand = QStringLiteral("command");
const QString kContent = QStringLiteral("content");
const QString kStatus = QStringLiteral("status");
/// How long the channel's hand-offs are watched before a waiter blocks. A command's round trip
/// passes four hand-offs (reader, request queue, reader, waiter) and takes about 40 us while
/// every one is watched; with the usual 50 us window, host jitter lets one waiter fall asleep, the
/// cycle grows by its wake-up and every other window expires too (160-190 us a request until the
/// conversation pauses). The channel alone gets the wider window: the tunnel's queues keep the
/// usual one, whose cores the packet path needs.
constexpr std::chrono::microseconds kChannelWatch{200};

} // namespace

std::shared_ptr<QFTolvaneIPCConnection> QFTolvaneIPCConnection::ipcConnectionWithConnection(
    QFFileDescriptor socket, std::weak_ptr<QFTolvaneIPCDelegate> delegate, bool shouldLimitAccess,
    QFIPCChannelLimits limits) {
    auto channel = suspendedConnectionWithConnection(std::move(socket), std::move(delegate),
                                                     shouldLimitAccess, limits);
    channel->resume();
    return channel;
}

std::shared_ptr<QFTolvaneIPCConnection> QFTolvaneIPCConnection::suspendedConnectionWithConnection(
    QFFileDescriptor socket, std::weak_ptr<QFTolvaneIPCDelegate> delegate, bool shouldLimitAccess,
    QFIPCChannelLimits limits) {
    return std::make_shared<QFTolvaneIPCConnection>(Tag{}, std::move(socket), std::move(delegate),
                                                    shouldLimitAccess, limits);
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
                                               bool shouldLimitAccess, QFIPCChannelLimits limits)
    : m_socket(std::move(socket)), m_wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)),
      m_limits(limits), m_shouldLimitAccess(shouldLimitAccess), m_delegate(std::move(delegate)),
      m_requestQueue(QStringLiteral("ipc.requests"), kChannelWatch),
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

QString QFTolvaneIPCConnection::peerName() const {
    return m_peerCredentials.pid > 0
               ? QStringLiteral("channel of pid %1").arg(m_peerCredentials.pid)
               : QStringLiteral("channel");
}

void QFTolvaneIPCConnection::readLoop() {
    const int fd = m_socket.get();
    PartialFrame partial;
    std::optional<Clock::time_point> frameDeadline;
    if (m_limits.firstFrameLimit.count() > 0) {
        frameDeadline = Clock::now() + m_limits.firstFrameLimit;
    }
    while (fd >= 0) {
        if (m_endRequested.load() && !m_ending.load()) {
            endWhenOutputWritten();
        }
        // Once the socket is shut down, what the peer sent before is still read to the end of the
        // stream (a peer may send a last message and close at once); the queues get at most what
        // the socket buffer held.
        const bool ending = m_ending.load();
        bool reading = ending || !inputOverCap();
        if (!reading) {
            // Marked before the second look, so a queue that drains in between wakes us.
            m_readerPaused.store(true);
            reading = !inputOverCap();
        }
        if (reading && m_readerPaused.load(std::memory_order_relaxed)) {
            m_readerPaused.store(false);
        }
        if (reading) {
            if (!partial.started()) {
                // A peer in conversation sends its next frame within microseconds; a reader still
                // watching takes it without a kernel wake-up.
                spinWhile(
                    [fd] {
                        char byte = 0;
                        return ::recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT) < 0 && errno == EAGAIN;
                    },
                    kChannelWatch);
            }
            const ReadProgress progress = readFrame(fd, partial);
            if (progress == ReadProgress::Ended) {
                break;
            }
            if (progress == ReadProgress::Frame) {
                frameDeadline.reset(); // the next frame's time starts with its first byte
                const bool delivered = deliverFrame(partial.payload);
                partial = PartialFrame{};
                if (!delivered) {
                    break;
                }
                continue;
            }
            if (partial.started() && !frameDeadline) {
                frameDeadline = Clock::now() + m_limits.frameLimit;
            }
        }
        if (!waitForWork(fd, reading, frameDeadline)) {
            break;
        }
    }
    endOfStream();
}

void QFTolvaneIPCConnection::endWhenOutputWritten() {
    {
        // Decided under the write lock, so no sender is half way through a frame.
        std::scoped_lock lock(m_writeLock);
        if (!m_output.empty()) {
            return;
        }
        m_ending.store(true);
    }
    endConnection();
}

QFTolvaneIPCConnection::ReadProgress QFTolvaneIPCConnection::readFrame(int fd,
                                                                       PartialFrame& partial) {
    const auto receive = [fd](char* into, qsizetype length, qsizetype& filled) {
        while (filled < length) {
            const ssize_t count =
                ::recv(fd, into + filled, static_cast<size_t>(length - filled), MSG_DONTWAIT);
            if (count > 0) {
                filled += count;
            } else if (count == 0) {
                return ReadProgress::Ended;
            } else if (errno != EINTR) {
                return errno == EAGAIN || errno == EWOULDBLOCK ? ReadProgress::WouldBlock
                                                               : ReadProgress::Ended;
            }
        }
        return ReadProgress::Frame;
    };
    if (partial.headerFilled < QFIPCFrame::kHeaderSize) {
        qsizetype filled = partial.headerFilled;
        const ReadProgress header = receive(partial.header, QFIPCFrame::kHeaderSize, filled);
        partial.headerFilled = static_cast<int>(filled);
        if (header != ReadProgress::Frame) {
            return header;
        }
        const quint32 length = QFIPCFrame::payloadLength(
            QByteArray::fromRawData(partial.header, QFIPCFrame::kHeaderSize));
        if (length > QFIPCFrame::kMaxPayloadSize) {
            QFLog::warning(kSubsystem, QStringLiteral("%1: frame of %2 bytes refused; ending it")
                                           .arg(peerName())
                                           .arg(length));
            return ReadProgress::Ended;
        }
        partial.payload = QByteArray(length, Qt::Uninitialized);
        partial.payloadFilled = 0;
    }
    return receive(partial.payload.data(), partial.payload.size(), partial.payloadFilled);
}

bool QFTolvaneIPCConnection::deliverFrame(const QByteArray& payload) {
    // A frame of a peer that has gone is of no use (its requests are not served), and one whose
    // decoding runs out of time holds up the channel: either decoding stops, or its wait for room
    // in the budget.
    const Clock::time_point deadline = Clock::now() + m_limits.decodeLimit;
    struct Admission {
        QFPropertyList::Decoding decoding;
        QFDecodingBudget* budget = nullptr;
        // Held until the decoded frame has been handed on or dropped, at the end of this call
        // (or, for a large request, until it has been served).
        QFDecodingBudget::Reservation reserved;
    } admission;
    admission.decoding.shouldStop = [this, &deadline] {
        return Clock::now() >= deadline || (m_pinnedPeer && !m_pinnedPeer->isAlive());
    };
    admission.budget = m_limits.decodingBudget.get();
    if (admission.budget) {
        admission.decoding.admit = [&admission](quint64 cost) -> QFStatus {
            QFResult<QFDecodingBudget::Reservation> reserved =
                admission.budget->reserve(cost, admission.decoding.shouldStop);
            if (!reserved) {
                return reserved.error();
            }
            admission.reserved = std::move(reserved).value();
            return {};
        };
    }
    QFResult<QFIPCFrame> frame = QFIPCFrame::decode(payload, admission.decoding);
    if (!frame) {
        QFLog::warning(kSubsystem, QStringLiteral("%1: frame refused (%2); ending it")
                                       .arg(peerName(), frame.error().message));
        return false;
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
        return true;
    }
    // What the request holds while it waits is counted against the queue's cap, not only its
    // bytes: a small frame may decode to much more.
    const auto size = static_cast<qint64>(std::max<quint64>(
        static_cast<quint64>(payload.size() + QFIPCFrame::kHeaderSize), frame.value().decodedCost));
    // A request the application could send gives its part of the budget back once queued, so that
    // no handler, however slow, keeps honest frames waiting; a larger one keeps it until it has
    // been served and dropped, so that what such frames decode to stays within the budget while
    // slow handlers hold them.
    std::shared_ptr<QFDecodingBudget::Reservation> held;
    if (admission.budget && !admission.budget->isSmall(frame.value().decodedCost)) {
        held = std::make_shared<QFDecodingBudget::Reservation>(std::move(admission.reserved));
    }
    m_queuedRequests.fetch_add(1);
    m_queuedRequestBytes.fetch_add(size);
    m_requestQueue.async([self = shared_from_this(), request = std::move(frame).value(), size,
                          held = std::move(held)]() mutable {
        self->handleRequest(request);
        request = QFIPCFrame{};
        held.reset();
        self->requestServed(size);
    });
    return true;
}

bool QFTolvaneIPCConnection::inputOverCap() const {
    return m_queuedRequests.load() >= m_limits.maxQueuedRequests ||
           m_queuedRequestBytes.load() >= m_limits.maxQueuedRequestBytes ||
           m_queuedOutput.load() >= m_limits.maxQueuedOutput ||
           m_queuedOutputBytes.load() >= m_limits.maxQueuedOutputBytes;
}

bool QFTolvaneIPCConnection::outputAtCap() const {
    return m_queuedOutput.load() >= m_limits.maxQueuedOutput ||
           m_queuedOutputBytes.load() >= m_limits.maxQueuedOutputBytes;
}

bool QFTolvaneIPCConnection::waitForWork(int fd, bool reading,
                                         std::optional<Clock::time_point> frameDeadline) {
    std::optional<Clock::time_point> stallDeadline;
    {
        std::scoped_lock lock(m_writeLock);
        if (!m_output.empty() && !m_ending.load()) {
            stallDeadline = m_lastOutputProgress + m_limits.writeStallLimit;
        }
    }
    const Clock::time_point now = Clock::now();
    if (frameDeadline && now >= *frameDeadline) {
        QFLog::notice(kSubsystem, QStringLiteral("%1: no whole frame within %2 ms; ending it")
                                      .arg(peerName())
                                      .arg(m_limits.frameLimit.count()));
        return false;
    }
    if (stallDeadline && now >= *stallDeadline) {
        QFLog::notice(kSubsystem, QStringLiteral("%1: peer read nothing for %2 ms; ending it")
                                      .arg(peerName())
                                      .arg(m_limits.writeStallLimit.count()));
        return false;
    }
    std::optional<Clock::time_point> deadline = frameDeadline;
    if (stallDeadline && (!deadline || *stallDeadline < *deadline)) {
        deadline = stallDeadline;
    }
    const int timeout =
        deadline ? static_cast<int>(
                       std::chrono::ceil<std::chrono::milliseconds>(*deadline - now).count())
                 : -1;
    const bool writing = stallDeadline.has_value();
    const short events = static_cast<short>((reading ? POLLIN : 0) | (writing ? POLLOUT : 0));
    // A socket watched for nothing would still report its hang-up at once, again and again.
    pollfd watched[2] = {{events != 0 ? fd : -1, events, 0}, {m_wake.get(), POLLIN, 0}};
    if (::poll(watched, 2, timeout) < 0) {
        if (errno == EINTR) {
            return true;
        }
        QFLog::error(kSubsystem, QFError::fromErrno(errno, QStringLiteral("poll")).message);
        return false;
    }
    if ((watched[1].revents & POLLIN) != 0) {
        uint64_t count = 0;
        (void)!::read(m_wake.get(), &count, sizeof(count));
    }
    if (writing && (watched[0].revents & (POLLOUT | POLLERR | POLLHUP)) != 0 && !flushOutput()) {
        endConnection(); // the peer is gone; what it sent before is still read
    }
    return true;
}

void QFTolvaneIPCConnection::wakeReader() {
    if (m_wake.isValid()) {
        const uint64_t one = 1;
        (void)!::write(m_wake.get(), &one, sizeof(one));
    }
}

void QFTolvaneIPCConnection::endOfStream() {
    {
        std::scoped_lock lock(m_pendingLock);
        m_streamEnded = true;
        m_streamEndedFlag.store(true, std::memory_order_release);
    }
    m_replyArrived.notify_all();
    endConnection(); // the peer must see the end too, even when only our side decided it
    // Told behind every request read before the end: a peer that sends its last messages and goes
    // at once (an engine's refused login: its line, its failure, its final state) is heard out
    // before its delegate learns it has gone, which two queues racing each other did not ensure.
    m_requestQueue.async([self = shared_from_this()] {
        self->m_cancelQueue.async([self] { self->connectionInvalidated(); });
    });
}

void QFTolvaneIPCConnection::endConnection() {
    {
        // Under the lock: a sender either saw the end, or is waiting by now and hears it below.
        std::scoped_lock lock(m_writeLock);
        m_ending.store(true);
    }
    if (m_socket.isValid()) {
        // shutdown, not close: it wakes the reader while the descriptor number stays ours until
        // the destructor.
        ::shutdown(m_socket.get(), SHUT_RDWR);
    }
    m_outputDrained.notify_all();
    wakeReader();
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
    QFLog::notice(kSubsystem,
                  QStringLiteral("client pid %1 no longer runs its admitted program (%2); "
                                 "ending channel")
                      .arg(m_peerCredentials.pid)
                      .arg(running ? QStringLiteral("another program") : running.error().message));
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
        reply.body =
            QVariantMap{{kStatus, QStringLiteral("ERROR")},
                        {QStringLiteral("output"), QStringList{QStringLiteral("Internal error")}}};
    }
    if (!writeFrame(reply)) {
        reply.body = QVariantMap{{kStatus, QStringLiteral("ERROR")},
                                 {QStringLiteral("output"),
                                  QStringList{QStringLiteral("The reply could not be encoded")}}};
        (void)writeFrame(reply);
    }
}

void QFTolvaneIPCConnection::requestServed(qint64 size) {
    m_queuedRequests.fetch_sub(1);
    m_queuedRequestBytes.fetch_sub(size);
    if (m_readerPaused.load()) {
        wakeReader();
    }
}

bool QFTolvaneIPCConnection::writeFrame(const QFIPCFrame& frame) {
    QFResult<QByteArray> bytes = QFIPCFrame::encode(frame);
    if (!bytes) {
        QFLog::error(kSubsystem, QStringLiteral("frame not sent: ") + bytes.error().message);
        return false;
    }
    // Replies never wait for room: the reader's pause bounds how many can pile up.
    (void)queueOutput(std::move(bytes).value(), false);
    return true;
}

bool QFTolvaneIPCConnection::queueOutput(QByteArray bytes, bool mayWait) {
    const int fd = m_socket.get();
    bool broken = false;
    bool wake = false;
    {
        std::unique_lock lock(m_writeLock);
        if (mayWait && !m_ending.load() && outputAtCap()) {
            ++m_outputWaiters;
            m_outputDrained.wait(lock, [&] { return m_ending.load() || !outputAtCap(); });
            --m_outputWaiters;
        }
        if (fd < 0 || m_ending.load()) {
            return false;
        }
        qsizetype written = 0;
        if (m_output.empty()) {
            // The usual case: the socket takes the whole frame at once.
            while (written < bytes.size()) {
                const ssize_t count = ::send(fd, bytes.constData() + written,
                                             static_cast<size_t>(bytes.size() - written),
                                             MSG_DONTWAIT | MSG_NOSIGNAL);
                if (count >= 0) {
                    written += count;
                } else if (errno != EINTR) {
                    broken = errno != EAGAIN && errno != EWOULDBLOCK;
                    break;
                }
            }
            if (written == bytes.size()) {
                return true;
            }
            if (!broken) {
                m_outputFrontWritten = written;
                m_lastOutputProgress = Clock::now();
                wake = true; // the reader now has to watch for room in the socket
            }
        }
        if (!broken) {
            m_queuedOutput.fetch_add(1);
            m_queuedOutputBytes.fetch_add(bytes.size() - written);
            m_output.push_back(std::move(bytes));
        }
    }
    if (broken) {
        endConnection(); // a broken stream ends the channel; the reader reports it
        return false;
    }
    if (wake) {
        wakeReader();
    }
    return true;
}

bool QFTolvaneIPCConnection::flushOutput() {
    const int fd = m_socket.get();
    bool broken = false;
    bool notify = false;
    {
        std::scoped_lock lock(m_writeLock);
        bool progressed = false;
        while (!m_output.empty()) {
            const QByteArray& front = m_output.front();
            const ssize_t count = ::send(fd, front.constData() + m_outputFrontWritten,
                                         static_cast<size_t>(front.size() - m_outputFrontWritten),
                                         MSG_DONTWAIT | MSG_NOSIGNAL);
            if (count < 0) {
                if (errno == EINTR) {
                    continue;
                }
                broken = errno != EAGAIN && errno != EWOULDBLOCK;
                break;
            }
            progressed = true;
            m_outputFrontWritten += count;
            m_queuedOutputBytes.fetch_sub(count);
            if (m_outputFrontWritten == front.size()) {
                m_output.pop_front();
                m_outputFrontWritten = 0;
                m_queuedOutput.fetch_sub(1);
            }
        }
        if (progressed) {
            m_lastOutputProgress = Clock::now();
        }
        notify = m_outputWaiters > 0 && !outputAtCap();
    }
    if (notify) {
        m_outputDrained.notify_all();
    }
    return !broken;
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
        QFLog::error(
            kSubsystem,
            QStringLiteral("request \"%1\" not sent: %2").arg(command, bytes.error().message));
        std::scoped_lock lock(m_pendingLock);
        m_pending.erase(frame.id);
        return std::nullopt;
    }
    // A channel that ended meanwhile releases the wait through the end of its stream.
    (void)queueOutput(std::move(bytes).value(), true);
    return frame.id;
}

QFTolvaneIPCConnection::Reply
QFTolvaneIPCConnection::waitForReply(qint64 id, std::optional<std::chrono::milliseconds> limit,
                                     quint64 deliveredBefore) {
    // Most replies come within microseconds: watch for one before sleeping on the condition.
    spinWhile(
        [&] {
            return m_repliesDelivered.load(std::memory_order_acquire) == deliveredBefore &&
                   !m_streamEndedFlag.load(std::memory_order_acquire);
        },
        kChannelWatch);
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
    // The reader ends the stream once the queued output is written (or stalls).
    m_endRequested.store(true);
    wakeReader();
}

bool QFTolvaneIPCConnection::close(std::chrono::milliseconds limit) {
    disconnect();
    std::unique_lock lock(m_endLock);
    if (!m_endHeard.wait_for(lock, limit, [&] { return m_endReported; })) {
        return false;
    }
    // The reader queues nothing after the end; the queues' workers finish what runs and return.
    // Held under the lock, so a second close waits for the first.
    joinOrDetach(m_reader);
    m_requestQueue.stop();
    m_cancelQueue.stop();
    return true;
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
    {
        std::scoped_lock lock(m_endLock);
        m_endReported = true;
    }
    m_endHeard.notify_all();
    m_selfReference.reset();
}
