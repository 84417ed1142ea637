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
    /// How long decoding one frame may take before the channel is ended; the largest frame the
    /// decoding bounds let through takes a fraction of a second.
    static constexpr std::chrono::milliseconds kDecodeLimit{10'000};
    /// Memory the decodings in flight on a process's accepted channels may take together, as the
    /// decoding bounds work it out (QFDecodingBudget). The largest frame the application sends, a
    /// connection's start with a profile of a megabyte (the most it imports), takes 3 MiB to
    /// decode; the budget holds twenty of those. A frame that would take more than the large
    /// decodings' part of it (48 MiB) is refused at once, as one beyond its bounds is; the bounds
    /// alone let a 16 MB frame take 137 MiB, and each channel decode one at once.
    static constexpr quint64 kDecodingBudget = quint64{64} << 20;
    /// Decodings of at most this much (every frame the application sends) may use all of the
    /// budget; larger ones leave them kSmallDecodingShare, so that they never wait behind those.
    static constexpr quint64 kSmallDecodingCost = quint64{4} << 20;
    static constexpr quint64 kSmallDecodingShare = quint64{16} << 20;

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
    /// Shared by the channels whose decodings it bounds together; none: each frame is bounded only
    /// on its own (a client's end, whose peer is the helper).
    std::shared_ptr<QFDecodingBudget> decodingBudget;

    /// The limits of a channel the listener accepted: its peer must speak first, and in time, and
    /// its decodings share the process's one budget with those of every other accepted channel.
    static QFIPCChannelLimits accepted();
};
