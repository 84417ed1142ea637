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
#include <time.h>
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

/// Processor time the calling thread has taken: what a decoding's limit counts, which a busy
/// machine does not use up while the decoding waits for a core.
std::chrono::nanoseconds threadProcessorTime() {
    timespec now{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec);
}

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
      m_limits(limits), m_shouldLimitAccess(shouldLimitAccess),
      m_output(m_socket.get(), limits.maxQueuedOutput, limits.maxQueuedOutputBytes),
      m_delegate(std::move(delegate)),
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
    QFIPCFrameReader reader(m_limits.decodingBudget.get());
    const QFDecodingBudget::Waiting waiting = frameBytesWaiting(reader);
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
            if (!reader.started()) {
                // A peer in conversation sends its next frame within microseconds; a reader still
                // watching takes it without a kernel wake-up.
                spinWhile(
                    [fd] {
                        char byte = 0;
                        return ::recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT) < 0 && errno == EAGAIN;
                    },
                    kChannelWatch);
            }
            const QFIPCFrameReader::Progress progress = reader.read(fd, waiting);
            if (reader.roomWaitEnded()) {
                frameDeadline = Clock::now() + m_limits.frameLimit;
            }
            if (progress == QFIPCFrameReader::Progress::Oversized) {
                QFLog::warning(kSubsystem,
                               QStringLiteral("%1: frame of %2 bytes refused; ending it")
                                   .arg(peerName())
                                   .arg(reader.announcedLength()));
                break;
            }
            if (progress == QFIPCFrameReader::Progress::Ended) {
                break;
            }
            if (progress == QFIPCFrameReader::Progress::Frame ||
                progress == QFIPCFrameReader::Progress::NoRoom) {
                frameDeadline.reset(); // the next frame's time starts with its first byte
                const bool servesOn =
                    progress == QFIPCFrameReader::Progress::Frame
                        ? deliverFrame(reader)
                        : answerBusyOrEnd(reader, QFIPCFrame::requestId(reader.ends()),
                                          QStringLiteral("no room for its bytes"));
                if (!servesOn) {
                    break;
                }
                continue;
            }
            if (reader.started() && !frameDeadline) {
                frameDeadline = Clock::now() + m_limits.frameLimit;
            }
        }
        if (!waitForWork(fd, reading, frameDeadline)) {
            break;
        }
    }
    endOfStream();
}

QFDecodingBudget::Waiting
QFTolvaneIPCConnection::frameBytesWaiting(const QFIPCFrameReader& reader) {
    // As long as a decoding's wait, counted from the frame's length: a frame that finds no room
    // is read past and answered that the helper is busy, so that one peer's frames holding their
    // room unsent hold up nobody's answer past the limits.
    return {[this, &reader] {
                if (!m_ending.load() && !m_output.flush()) {
                    endConnection();
                }
                return Clock::now() >= reader.announcedAt() + m_limits.roomWaitLimit ||
                       m_ending.load() || m_endRequested.load() ||
                       (m_pinnedPeer && !m_pinnedPeer->isAlive());
            },
            m_limits.decodeLimit};
}

bool QFTolvaneIPCConnection::answerBusyOrEnd(QFIPCFrameReader& reader, std::optional<qint64> id,
                                             const QString& why) {
    reader.clear();
    // Answered while its peer is there to hear it; anything else refused ends the channel, as a
    // frame beyond its bounds does.
    if (!id || m_ending.load() || (m_pinnedPeer && !m_pinnedPeer->isAlive())) {
        QFLog::warning(kSubsystem,
                       QStringLiteral("%1: frame refused (%2); ending it").arg(peerName(), why));
        return false;
    }
    QFLog::notice(kSubsystem, QStringLiteral("%1: request %2 answered busy (%3)")
                                  .arg(peerName())
                                  .arg(id.value())
                                  .arg(why));
    answerBusy(id.value());
    return true;
}

void QFTolvaneIPCConnection::endWhenOutputWritten() {
    if (m_output.endIfEmpty()) {
        endConnection();
    }
}

bool QFTolvaneIPCConnection::deliverFrame(QFIPCFrameReader& reader) {
    const QByteArray& payload = reader.payload();
    QFDecodingBudget* const budget = m_limits.decodingBudget.get();
    // A frame of a peer that has gone is of no use (its requests are not served), and one whose
    // decoding takes more processor time than its limit holds up the channel.
    const std::chrono::nanoseconds cpuDeadline = threadProcessorTime() + m_limits.decodeLimit;
    QFPropertyList::Decoding decoding;
    decoding.shouldStop = [this, cpuDeadline] {
        return threadProcessorTime() >= cpuDeadline || (m_pinnedPeer && !m_pinnedPeer->isAlive());
    };
    // Held until the decoded frame has been handed on or dropped; a request takes it along until
    // its reply has been written.
    QFDecodingBudget::Reservation held;
    // The frame's time to be answered started with its length, whatever it waited for since.
    const Clock::time_point roomDeadline = reader.announcedAt() + m_limits.roomWaitLimit;
    const QFDecodingBudget::Waiting roomWaiting{
        [this, roomDeadline] {
            return Clock::now() >= roomDeadline || m_ending.load() ||
                   (m_pinnedPeer && !m_pinnedPeer->isAlive());
        },
        m_limits.decodeLimit};
    if (budget) {
        decoding.admit = [&](quint64 bytes) -> QFStatus {
            held = QFDecodingBudget::Reservation(); // the step before has given its memory back
            QFResult<QFDecodingBudget::Reservation> reserved =
                budget->reserve(QFDecodingBudget::Use::Decoding, bytes, roomWaiting);
            if (!reserved) {
                return reserved.error();
            }
            held = std::move(reserved).value();
            return {};
        };
    }
    QFResult<QFIPCFrame> frame = QFIPCFrame::decode(payload, decoding);
    if (!frame) {
        return answerBusyOrEnd(reader,
                               QFDecodingBudget::isNoRoom(frame.error())
                                   ? QFIPCFrame::requestId(payload)
                                   : std::nullopt,
                               frame.error().message);
    }
    // What the peer sent is no longer needed; what it decoded to is.
    const auto size = static_cast<qint64>(std::max<quint64>(
        static_cast<quint64>(payload.size() + QFIPCFrame::kHeaderSize), frame.value().decodedCost));
    reader.clear();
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
    m_queuedRequests.fetch_add(1);
    m_queuedRequestBytes.fetch_add(size);
    // The queue takes copyable work: the reservation travels in a shared holder.
    m_requestQueue.async(
        [self = shared_from_this(), request = std::move(frame).value(), size,
         held = std::make_shared<QFDecodingBudget::Reservation>(std::move(held))]() mutable {
            self->handleRequest(request, *held);
            const quint64 decoded = request.decodedCost;
            request = QFIPCFrame{};
            if (self->m_limits.decodingBudget && !self->m_limits.decodingBudget->isSmall(decoded)) {
                // Before its room goes to another: what it took goes back to the system, not only
                // to this thread's arena, where the next large one, on another thread, would not
                // find it.
                QFDecodingBudget::returnFreeMemory();
            }
            *held = QFDecodingBudget::Reservation(); // unless its reply waits to be written
            self->requestServed(size);
        });
    return true;
}

void QFTolvaneIPCConnection::answerBusy(qint64 id) {
    // In the request queue's order, behind the requests read before it.
    constexpr qint64 kSize = 256;
    m_queuedRequests.fetch_add(1);
    m_queuedRequestBytes.fetch_add(kSize);
    m_requestQueue.async([self = shared_from_this(), id] {
        QFIPCFrame reply;
        reply.id = id;
        reply.kind = QFIPCFrame::Kind::Reply;
        reply.body = QVariantMap{
            {kStatus, QStringLiteral("ERROR")},
            {QStringLiteral("output"), QStringList{QStringLiteral("The helper is busy")}}};
        (void)self->writeFrame(reply);
        self->requestServed(kSize);
    });
}

bool QFTolvaneIPCConnection::inputOverCap() const {
    return m_queuedRequests.load() >= m_limits.maxQueuedRequests ||
           m_queuedRequestBytes.load() >= m_limits.maxQueuedRequestBytes || m_output.atCap();
}

bool QFTolvaneIPCConnection::waitForWork(int fd, bool reading,
                                         std::optional<Clock::time_point> frameDeadline) {
    const std::optional<Clock::time_point> stallDeadline =
        m_ending.load() ? std::nullopt : m_output.stallDeadline(m_limits.writeStallLimit);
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
    if (writing && (watched[0].revents & (POLLOUT | POLLERR | POLLHUP)) != 0 && !m_output.flush()) {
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
    m_ending.store(true);
    m_output.end();
    if (m_socket.isValid()) {
        // shutdown, not close: it wakes the reader while the descriptor number stays ours until
        // the destructor.
        ::shutdown(m_socket.get(), SHUT_RDWR);
    }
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

void QFTolvaneIPCConnection::handleRequest(const QFIPCFrame& frame,
                                           QFDecodingBudget::Reservation& held) {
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
    // A reply that echoes its request takes no more than the request did.
    if (!writeFrame(reply, &held)) {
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

bool QFTolvaneIPCConnection::writeFrame(const QFIPCFrame& frame,
                                        QFDecodingBudget::Reservation* held) {
    QFResult<QByteArray> bytes = QFIPCFrame::encode(frame);
    if (!bytes) {
        QFLog::error(kSubsystem, QStringLiteral("frame not sent: ") + bytes.error().message);
        return false;
    }
    // Replies never wait for room: the reader's pause bounds how many can pile up.
    (void)queueOutput(std::move(bytes).value(), false, held);
    return true;
}

bool QFTolvaneIPCConnection::queueOutput(QByteArray bytes, bool mayWait,
                                         QFDecodingBudget::Reservation* held) {
    switch (m_output.send(std::move(bytes), mayWait, held)) {
    case QFIPCOutputQueue::Sent::Written:
        return true;
    case QFIPCOutputQueue::Sent::Queued:
        wakeReader(); // the reader now has to watch for room in the socket
        return true;
    case QFIPCOutputQueue::Sent::Broken:
        endConnection(); // a broken stream ends the channel; the reader reports it
        return false;
    case QFIPCOutputQueue::Sent::Ended:
        break;
    }
    return false;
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
