/** @brief Cuts the tunnel stream into its frames: a 2-byte big-endian length, then one packet. */
#pragma once

#include <QtGlobal>

/// Works in place on contiguous bytes the caller owns; no state, no allocation.
class QFOstrelleFrameReader {
public:
    /// Bytes in front of every packet.
    static constexpr qint64 kLengthSize = 2;
    /// The largest packet a frame can announce.
    static constexpr qint64 kMaximumPacket = 0xFFFF;

    struct Frame {
        /// False when the bytes end before the next frame does (wait for more).
        bool complete = false;
        /// Where the packet starts, and how long it is (0 for an empty frame). The length is
        /// set as soon as its 2 bytes are there, also for a frame not yet complete, so a reader
        /// can judge it before waiting for the packet.
        qint64 packetOffset = 0;
        qint64 packetLength = 0;
        /// Bytes the frame takes up, length included; the next frame starts there.
        qint64 frameLength = 0;
    };

    /// The frame at the start of `bytes`.
    static Frame next(const unsigned char* bytes, qint64 length);
    /// Writes `packetLength` big-endian into the 2 bytes at `to`.
    static void writeLength(unsigned char* to, quint16 packetLength);
};
