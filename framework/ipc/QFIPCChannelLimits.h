/** @brief How much one command channel may hold for its peer, and how long the peer may stall it.
 */
#pragma once

#include <QtGlobal>

#include <chrono>
#include <memory>

class QFDecodingBudget;

/// A plain value, copied into each channel at creation. The caps bound what one peer can make this
/// process hold: the reader stops taking frames from the socket while either queue is at its cap
/// and resumes when it has drained, so a peer that floods or does not read its replies is slowed
/// down to the speed at which it is served.
struct QFIPCChannelLimits {
    static constexpr int kMaxQueuedRequests = 64;
    static constexpr qint64 kMaxQueuedRequestBytes = qint64{4} * 1024 * 1024;
    static constexpr int kMaxQueuedOutput = 64;
    static constexpr qint64 kMaxQueuedOutputBytes = qint64{4} * 1024 * 1024;
    /// Time for a frame's rest once its first byte has arrived, and on an accepted channel for the
    /// first complete frame after connecting.
    static constexpr std::chrono::milliseconds kFrameLimit{10'000};
    /// How long output may wait for a peer that does not read before the channel is ended.
    static constexpr std::chrono::milliseconds kWriteStallLimit{30'000};
    /// Processor time decoding one frame may take before the channel is ended (the largest frame
    /// the decoding bounds let through takes a fraction of a second, however busy the machine);
    /// and how long a frame waits for room in the budget, for its bytes or its decoding, while
    /// nothing is given back there, before it is answered that the helper is busy.
    static constexpr std::chrono::milliseconds kDecodeLimit{10'000};
    /// The longest a frame waits for room in all, from the arrival of its length, however much is
    /// given back meanwhile.
    static constexpr std::chrono::milliseconds kRoomWaitLimit{60'000};
    /// Memory that what the process's accepted channels hold for their peers may take together
    /// (QFDecodingBudget): frames' bytes, their decodings, and requests until they are answered.
    /// The largest frame the application sends, a connection's start with a profile of a megabyte
    /// (the most it imports), holds 1 MiB of bytes and takes 3 MiB to decode; the decodings' part
    /// holds fourteen of those at once.
    static constexpr quint64 kDecodingBudget = quint64{68} << 20;
    /// The part of it that frames' bytes have to themselves: a largest frame (16 MiB) beside
    /// what it leaves to small and tiny ones. Decodings have the rest.
    static constexpr quint64 kFrameBytesBudget = quint64{24} << 20;
    /// Reservations of at most this much (every frame the application sends, and what it decodes
    /// to) may use all of their part but the tiny ones' share; larger frames leave them this much
    /// of the frames' part beside that share.
    static constexpr quint64 kSmallDecodingCost = quint64{4} << 20;
    /// Frames of at most this much (the application's everyday commands: a ping is 95 bytes)
    /// may use all of the frames' part; others leave them kTinyFrameShare. A frame's bytes are
    /// held from its length on, and a peer may announce a frame and send nothing for the frame
    /// limit: a user's channels (16) can hold a quarter of the share so, whatever they announce.
    static constexpr quint64 kTinyFrameCost = quint64{64} << 10;
    static constexpr quint64 kTinyFrameShare = quint64{4} << 20;
    /// What larger decodings leave to small ones of the decodings' part. A decoding of more than
    /// the rest (28 MiB) is refused at once, as a frame beyond its bounds is; the bounds alone let
    /// a 16 MB frame take 137 MiB.
    static constexpr quint64 kSmallDecodingShare = quint64{16} << 20;
    /// Decodings of at most this much (the application's everyday commands: a ping takes 18 KiB)
    /// may use all of the decodings' part; others leave them kTinyDecodingShare.
    static constexpr quint64 kTinyDecodingCost = quint64{256} << 10;
    static constexpr quint64 kTinyDecodingShare = quint64{4} << 20;

    /// Requests read and not yet served, in number and in bytes: the memory their decoding took
    /// (QFIPCFrame::decodedCost), at least their size with its header.
    int maxQueuedRequests = kMaxQueuedRequests;
    qint64 maxQueuedRequestBytes = kMaxQueuedRequestBytes;
    /// Frames (replies, and requests or events of this side) waiting to be written.
    int maxQueuedOutput = kMaxQueuedOutput;
    qint64 maxQueuedOutputBytes = kMaxQueuedOutputBytes;
    /// Zero: no limit. A client's end has none, since its peer speaks only when asked.
    std::chrono::milliseconds firstFrameLimit{0};
    std::chrono::milliseconds frameLimit = kFrameLimit;
    std::chrono::milliseconds writeStallLimit = kWriteStallLimit;
    std::chrono::milliseconds decodeLimit = kDecodeLimit;
    std::chrono::milliseconds roomWaitLimit = kRoomWaitLimit;
    /// Shared by the channels whose decodings it bounds together; none: each frame is bounded only
    /// on its own (a client's end, whose peer is the helper).
    std::shared_ptr<QFDecodingBudget> decodingBudget;

    /// The limits of a channel the listener accepted: its peer must speak first, and in time, and
    /// its decodings share the process's one budget with those of every other accepted channel.
    static QFIPCChannelLimits accepted();
};
