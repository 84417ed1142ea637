/** @brief Reads the command channel's frames from a non-blocking socket, a piece at a time. */
#pragma once

#include "framework/ipc/QFDecodingBudget.h"
#include "framework/ipc/QFIPCFrame.h"

#include <QByteArray>

#include <utility>

/// A frame arrives in as many reads as the socket makes of it: its 4-byte length, then its
/// payload. Before the payload is given room, its bytes are reserved in the budget (when there is
/// one), waiting there as long as the caller lets it; meanwhile nothing more is read, so the peer
/// waits in its own send. The reservation is held with the bytes until they are dropped.
/// Thread contract: one reader thread.
class QFIPCFrameReader {
public:
    enum class Progress {
        Frame,      ///< a whole frame is here (`payload`)
        WouldBlock, ///< the socket has nothing more for now
        Ended,      ///< the stream ended, broke, or the wait for room was ended
        Oversized,  ///< the length announced exceeds the frame limit
    };

    /// `budget` may be null (no budget: frames are bounded only by the frame limit); it outlives
    /// the reader.
    explicit QFIPCFrameReader(QFDecodingBudget* budget) : m_budget(budget) {}

    /// Reads what `fd` has of the current frame. A reservation of the frame's bytes that does not
    /// fit at once waits as `waiting` lets it.
    Progress read(int fd, const QFDecodingBudget::Waiting& waiting);
    /// True once some of the current frame has been read.
    bool started() const { return m_headerFilled > 0; }
    /// True once after a read that gave the frame's bytes room in the budget: the peer's time for
    /// the rest of its frame starts then, as any wait for that room was this side's.
    bool roomGiven() { return std::exchange(m_roomGiven, false); }
    /// The length the current frame announced (once its header is whole).
    quint32 announcedLength() const;
    /// The whole frame's payload, after `read` said `Frame`.
    const QByteArray& payload() const { return m_payload; }
    /// Drops the current frame's bytes and gives their room back; the next read starts a frame.
    void clear();

private:
    QFDecodingBudget* const m_budget;
    char m_header[QFIPCFrame::kHeaderSize] = {};
    int m_headerFilled = 0;
    QByteArray m_payload;
    qsizetype m_payloadFilled = 0;
    QFDecodingBudget::Reservation m_bytesHeld;
    bool m_roomGiven = false;
};
