/** @brief One end of the command channel between the application and the helper. */
#pragma once

#include "framework/core/QFFileDescriptor.h"
#include "framework/core/QFPaths.h"
#include "framework/core/threads/QFSerialQueue.h"
#include "framework/ipc/QFDecodingBudget.h"
#include "framework/ipc/QFIPCChannelLimits.h"
#include "framework/ipc/QFIPCFrame.h"
#include "framework/ipc/QFIPCFrameReader.h"
#include "framework/ipc/QFIPCOutputQueue.h"
#include "framework/platform/process/QFPeerProcess.h"

#include <QString>
#include <QVariantMap>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

class QFTolvaneIPCDelegate;

/// The same class at both ends. Each side sends requests {"command", "content"} and answers the
/// other side's requests with a reply dictionary. A reader thread per channel only demultiplexes:
/// replies wake their waiting sender; requests run one at a time, in order, on the channel's
/// request queue, through the delegate. The end of the stream fails every pending wait, and the
/// delegate hears `clientDisconnected` exactly once, on the cancel queue, after every request read
/// before the end has been served.
///
/// Memory and time are bounded by `QFIPCChannelLimits`. A frame is decoded on the reader thread,
/// within the decoding bounds of property lists and the decode limit (processor time). Where the
/// limits name a budget shared with other channels, everything the channel holds for its peer is
/// reserved there first: a frame's bytes before they are read (meanwhile nothing more is read,
/// and the peer waits in its send), its decoding before it is made, and the request until its
/// reply has been written. A frame that finds no room for its bytes or its decoding while nothing
/// is given back for the decode limit, or within the room wait limit of its length's arrival, is
/// not decoded (its bytes are read past, keeping only its ends): its request is answered with
/// {"status": "ERROR", "output": ["The helper is busy"]}, so that a frame within its bounds is
/// always answered. On the listener's end a decoding also stops once the pinned peer has exited.
/// Frames are written at once when the socket
/// takes them; what it does not take waits in the output queue, which the reader thread flushes.
/// While the request queue or the output queue is at its cap the reader takes nothing more from
/// the socket (backpressure), so a peer that floods, or that sends without reading its replies,
/// is held at the speed it is served. Sends other than replies wait while the output queue is at
/// its cap. Output that the peer does not take for the write-stall limit, a frame left half sent
/// for the frame limit, and (on an accepted channel) no first frame within its limit end the
/// channel.
///
/// A channel keeps itself alive from creation until its end has been processed, so a creator may
/// drop it at once; its threads then return on their own, possibly after their owner. An owner
/// that must outlive them (a program about to exit) ends the channel with `close`. Every public
/// operation may be called from any thread; waiting sends must not be made from inside the
/// processing of a request of the same channel.
class QFTolvaneIPCConnection : public std::enable_shared_from_this<QFTolvaneIPCConnection> {
    struct Tag {};

public:
    using Reply = std::optional<QVariantMap>;

    /// How long `isEstablished` waits for the answer to its ping.
    static constexpr std::chrono::milliseconds kPingLimit{10'000};
    static constexpr const char* kCancelQueueLabel = "com.quillfen.Tolvane.IPCQueue";

    /// Wraps a connected stream socket; the channel is live when this returns. The limited-access
    /// mark is set before the first request is read.
    static std::shared_ptr<QFTolvaneIPCConnection>
    ipcConnectionWithConnection(QFFileDescriptor socket,
                                std::weak_ptr<QFTolvaneIPCDelegate> delegate,
                                bool shouldLimitAccess = false, QFIPCChannelLimits limits = {});
    /// Client end: connects to the helper's socket. When nobody listens there the channel comes
    /// back already ending: sends return nothing and the delegate hears the end once.
    static std::shared_ptr<QFTolvaneIPCConnection> ipcConnectionWithDelegate(
        std::weak_ptr<QFTolvaneIPCDelegate> delegate,
        const QString& socketPath = QFPaths::path(QFPaths::Key::HelperSocket));
    static std::shared_ptr<QFTolvaneIPCConnection> ipcConnection();
    /// Like `ipcConnectionWithConnection`, but reads nothing until `resume`, so that its creator
    /// can record the channel before the channel's requests or its end can arrive.
    static std::shared_ptr<QFTolvaneIPCConnection>
    suspendedConnectionWithConnection(QFFileDescriptor socket,
                                      std::weak_ptr<QFTolvaneIPCDelegate> delegate,
                                      bool shouldLimitAccess, QFIPCChannelLimits limits = {});
    /// Starts reading a suspended channel. Call once.
    void resume();

    QFTolvaneIPCConnection(Tag, QFFileDescriptor socket,
                           std::weak_ptr<QFTolvaneIPCDelegate> delegate, bool shouldLimitAccess,
                           QFIPCChannelLimits limits);
    ~QFTolvaneIPCConnection();
    QFTolvaneIPCConnection(const QFTolvaneIPCConnection&) = delete;
    QFTolvaneIPCConnection& operator=(const QFTolvaneIPCConnection&) = delete;

    /// Sends a request and blocks until its reply. Nothing when the channel has ended, ends while
    /// waiting, or the request cannot be sent.
    Reply sendMessage(const QString& command, const QVariantMap& data = {});
    /// Sends a request and returns at once; its reply and any delivery failure are dropped.
    void sendMessageAndDontWait(const QString& command, const QVariantMap& data = {});
    /// True when the peer answered a "ping" within the ping limit, whatever the answer said.
    bool isEstablished();
    /// Asks for the end of the connection; returns at once. Output already queued is still written
    /// (within the write-stall limit) before the stream is shut down.
    void disconnect();
    /// Ends the channel for good, for an owner about to let it go or to exit: asks for the end,
    /// waits (at most `limit`) until the delegate has heard it, which is after the requests read
    /// before the end were served, and then ends the channel's threads. True
    /// when no thread of the channel runs any more, so nothing of it outlives the owner's last
    /// reference or the program. Not from the channel's own delegate calls.
    bool close(std::chrono::milliseconds limit);
    /// Tells the delegate that this channel is connected.
    void connectionEstablished();

    bool invalidated() const { return m_invalidated.load(); }
    bool shouldLimitAccess() const { return m_shouldLimitAccess.load(); }
    void setShouldLimitAccess(bool limit) { m_shouldLimitAccess.store(limit); }
    /// The process at the other end as the listener identified it at accept; all zero on a
    /// client's end. Set before `resume`, constant after.
    const QFPeerCredentials& peerCredentials() const { return m_peerCredentials; }
    /// The listener's end: serves requests only while `peer` is alive and still runs `program`,
    /// the file it was admitted on; otherwise the channel ends without processing the request.
    /// Call before `resume`.
    void pinPeer(QFPeerProcess peer, QFPeerProcess::FileIdentity program);
    std::shared_ptr<QFTolvaneIPCDelegate> delegate() const;
    void setDelegate(std::weak_ptr<QFTolvaneIPCDelegate> delegate);
    /// Tests shorten the ping limit.
    void setPingLimit(std::chrono::milliseconds limit) { m_pingLimit.store(limit); }

    const QFIPCChannelLimits& limits() const { return m_limits; }
    /// Requests read and not yet served, and frames waiting to be written, with their bytes.
    int queuedRequestCount() const { return m_queuedRequests.load(); }
    qint64 queuedRequestBytes() const { return m_queuedRequestBytes.load(); }
    int queuedOutputCount() const { return m_output.frameCount(); }
    qint64 queuedOutputBytes() const { return m_output.byteCount(); }

private:
    struct PendingReply {
        bool done = false;
        Reply reply;
    };

    using Clock = std::chrono::steady_clock;

    void readLoop();
    /// How the reservation of the bytes of the frame `reader` reads may wait: as a decoding does,
    /// from the frame's length on, while the channel goes on and its peer lives, writing what the
    /// peer may read meanwhile.
    QFDecodingBudget::Waiting frameBytesWaiting(const QFIPCFrameReader& reader);
    /// Routes the whole frame `reader` holds and drops its bytes; false when it is malformed.
    bool deliverFrame(QFIPCFrameReader& reader);
    /// Drops the frame `reader` holds, which is not to be served (`why`): answers request `id`
    /// that the helper is busy, or, without an id or a peer to hear it, returns false (the
    /// channel is to end).
    bool answerBusyOrEnd(QFIPCFrameReader& reader, std::optional<qint64> id, const QString& why);
    /// Answers request `id` that found no room for its decoding: the helper is busy.
    void answerBusy(qint64 id);
    /// Blocks until the socket or the wake descriptor has something for the reader, or a deadline
    /// passes; false when the channel is to end.
    bool waitForWork(int fd, bool reading, std::optional<Clock::time_point> frameDeadline);
    bool inputOverCap() const;
    /// Names the peer in log lines.
    QString peerName() const;
    void endOfStream();
    /// Serves a request; `held`, what it holds of the budget, goes with its reply when the reply
    /// waits to be written.
    void handleRequest(const QFIPCFrame& frame, QFDecodingBudget::Reservation& held);
    /// Takes a served request of `size` bytes off the queue's account; wakes a paused reader.
    void requestServed(qint64 size);
    void connectionInvalidated();
    /// Shuts the socket down at once; queued output is dropped, what the peer sent before is
    /// still read.
    void endConnection();
    /// `endConnection` when no output is queued; otherwise nothing yet.
    void endWhenOutputWritten();
    void wakeReader();
    /// Writes `bytes` or queues what the socket does not take, taking `held` along (made no larger
    /// than the bytes) until they are written. `mayWait`: wait first while the output queue is at
    /// its cap (not for replies, whose growth the reader's pause bounds). False when the channel
    /// has ended.
    bool queueOutput(QByteArray bytes, bool mayWait, QFDecodingBudget::Reservation* held = nullptr);
    /// Registers a pending reply (when `wait`), sends the request, returns its id or nothing.
    std::optional<qint64> sendRequest(const QString& command, const QVariantMap& data, bool wait);
    /// `deliveredBefore` is the reply count read before the request was sent.
    Reply waitForReply(qint64 id, std::optional<std::chrono::milliseconds> limit,
                       quint64 deliveredBefore);
    bool writeFrame(const QFIPCFrame& frame, QFDecodingBudget::Reservation* held = nullptr);
    /// True when no peer is pinned, or the pinned one still runs its admitted program.
    bool peerRunsAdmittedProgram();

    QFFileDescriptor m_socket; // closed only by the destructor, after the reader has ended
    QFFileDescriptor m_wake;   // eventfd: wakes a reader waiting in poll
    const QFIPCChannelLimits m_limits;
    std::atomic<bool> m_invalidated{false};
    std::atomic<bool> m_ending{false};       // the socket is shut down or is to be, at once
    std::atomic<bool> m_endRequested{false}; // disconnect: end once the output is written
    std::atomic<bool> m_shouldLimitAccess{false};
    QFIPCOutputQueue m_output; // writes on m_socket
    std::atomic<std::chrono::milliseconds> m_pingLimit{kPingLimit};
    QFPeerCredentials m_peerCredentials; // written before resume, read-only after
    // Written before resume; then used on the request queue, and asked whether it is alive (a
    // const call) by the reader while it decodes.
    std::optional<QFPeerProcess> m_pinnedPeer;
    QFPeerProcess::FileIdentity m_admittedProgram;
    bool m_peerChanged = false;

    mutable std::mutex m_delegateLock; // guards m_delegate
    std::weak_ptr<QFTolvaneIPCDelegate> m_delegate;

    // Request queue accounting: raised by the reader, lowered by the request queue.
    std::atomic<int> m_queuedRequests{0};
    std::atomic<qint64> m_queuedRequestBytes{0};
    std::atomic<bool> m_readerPaused{false}; // the reader waits for the queues to drain

    std::mutex m_pendingLock; // guards m_pending, m_nextId, m_streamEnded
    std::condition_variable m_replyArrived;
    std::map<qint64, PendingReply> m_pending;
    qint64 m_nextId = 1;
    bool m_streamEnded = false;
    // Lock-free mirrors for the short watch before a waiter sleeps.
    std::atomic<quint64> m_repliesDelivered{0};
    std::atomic<bool> m_streamEndedFlag{false};

    std::mutex m_endLock; // guards m_endReported; close holds it through its joins
    std::condition_variable m_endHeard;
    bool m_endReported = false; // the delegate's clientDisconnected has returned

    std::shared_ptr<QFTolvaneIPCConnection> m_selfReference; // released by connectionInvalidated
    QFSerialQueue m_requestQueue;
    QFSerialQueue m_cancelQueue;
    std::thread m_reader;
};
