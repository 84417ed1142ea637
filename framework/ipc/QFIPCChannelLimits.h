/** @brief How much one command channel may hold for its peer, and how long the peer may stall it.
 */
#pragma once

#include <QtGlobal>

#include <chrono>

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

    /// The limits of a channel the listener accepted: its peer must speak first, and in time.
    static QFIPCChannelLimits accepted() {
        QFIPCChannelLimits limits;
        limits.firstFrameLimit = kFrameLimit;
        return limits;
    }
};
