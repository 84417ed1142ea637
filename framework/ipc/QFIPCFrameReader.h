/** @brief Reads the command channel's frames from a non-blocking socket, a piece at a time. */
#pragma once

#include "framework/ipc/QFDecodingBudget.h"
#include "framework/ipc/QFIPCFrame.h"

#include <QByteArray>

#include <chrono>
#include <utility>

/// A frame arrives in as many reads as the socket makes of it: its 4-byte length, then its
/// payload. Before the payload is given room, its bytes are reserved in the budget (when there is
/// one), waiting there as long as the caller lets it; meanwhile nothing more is read, so the peer
/// waits in its own send. The reservation is held with the bytes until they are dropped.
///
/// A frame whose wait ends without room is still read to its end, so that the stream stays in
/// step and the frame can be answered: only its first and last bytes are kept (`ends`), in a few
/// kilobytes of the reader's own, outside the budget.
/// Thread contract: one reader thread.
class QFIPCFrameReader {
public:
    using Clock = std::chrono::steady_clock;
    enum class Progress {
        Frame,      ///< a whole frame is here (`payload`)
        WouldBlock, ///< the socket has nothing more for now
        Ended,      ///< the stream ended or broke, or the frame could never have room
        Oversized,  ///< the length announced exceeds the frame limit
        NoRoom,     ///< a whole frame was read that found no room: only its `ends` were kept
    };
    /// What is kept of a frame read without room: its first and its last bytes.
    static constexpr qsizetype kKeptHead = 256;
    static constexpr qsizetype kKeptTail = qsizetype{16} * 1024;

    /// `budget` may be null (no budget: frames are bounded only by the frame limit); it outlives
    /// the reader.
    explicit QFIPCFrameReader(QFDecodingBudget* budget) : m_budget(budget) {}

    /// Reads what `fd` has of the current frame. A reservation of the frame's bytes that does not
    /// fit at once waits as `waiting` lets it.
    Progress read(int fd, const QFDecodingBudget::Waiting& waiting);
    /// True once some of the current frame has been read.
    bool started() const { return m_headerFilled > 0; }
    /// When the current frame's length was read whole: where the frame's time to be answered
    /// starts.
    Clock::time_point announcedAt() const { return m_announcedAt; }
    /// True once after a read whose wait for room in the budget ended, with room or without: the
    /// peer's time for the rest of its frame starts then, as the wait was this side's.
    bool roomWaitEnded() { return std::exchange(m_roomWaitEnded, false); }
    /// The length the current frame announced (once its header is whole).
    quint32 announcedLength() const;
    /// The whole frame's payload, after `read` said `Frame`.
    const QByteArray& payload() const { return m_payload; }
    /// What was kept of the frame, after `read` said `NoRoom`.
    const QFIPCFrame::PayloadEnds& ends() const { return m_ends; }
    /// Drops the current frame's bytes and gives their room back; the next read starts a frame.
    void clear();

private:
    /// Reads the rest of a frame that found no room, keeping its ends.
    Progress readPast(int fd);

    QFDecodingBudget* const m_budget;
    char m_header[QFIPCFrame::kHeaderSize] = {};
    int m_headerFilled = 0;
    Clock::time_point m_announcedAt;
    QByteArray m_payload;
    qsizetype m_payloadFilled = 0;
    QFDecodingBudget::Reservation m_bytesHeld;
    bool m_roomWaitEnded = false;
    bool m_readingPast = false; // the current frame found no room
    QFIPCFrame::PayloadEnds m_ends;
};
