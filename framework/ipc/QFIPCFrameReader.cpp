/*
 * Reads one frame at a time from a socket without blocking on it, keeping its position in members
 * so that a later call resumes where the bytes ran out. Once the header is complete, the payload's
 * size is checked and reserved in the budget before memory is allocated. If no room is found, the
 * payload is still drained, but only its two ends are kept. Clearing gives up the frame and its
 * reservation and makes the reader expect a new header.
 */
#include "framework/ipc/QFIPCFrameReader.h"

#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <variant>

namespace {

using Progress = QFIPCFrameReader::Progress;

/// One receive without blocking: what it took (above 0), or how the stream stands.
std::variant<qsizetype, Progress> receiveSome(int fd, char* into, qsizetype length) {
    while (true) {
        const ssize_t count = ::recv(fd, into, static_cast<size_t>(length), MSG_DONTWAIT);
        if (count > 0) {
            return static_cast<qsizetype>(count);
        }
        // The callers ask for at least one byte, so 0 means that the peer has closed its side, not
        // that nothing was wanted.
        if (count == 0) {
            return Progress::Ended;
        }
        if (errno != EINTR) {
            // An interrupted call is tried again; errors other than an empty socket count as the
            // end of the stream.
            return errno == EAGAIN || errno == EWOULDBLOCK ? Progress::WouldBlock : Progress::Ended;
        }
    }
}

/// Receives into `into` until `filled` reaches `length`, without blocking.
Progress receive(int fd, char* into, qsizetype length, qsizetype& filled) {
    // A length of 0 is complete at once, without touching the socket.
    while (filled < length) {
        const auto received = receiveSome(fd, into + filled, length - filled);
        if (const auto* progress = std::get_if<Progress>(&received)) {
            return *progress;
        }
        filled += std::get<qsizetype>(received);
    }
    return Progress::Frame;
}

} // namespace

quint32 QFIPCFrameReader::announcedLength() const {
    return QFIPCFrame::payloadLength(QByteArray::fromRawData(m_header, QFIPCFrame::kHeaderSize));
}

QFIPCFrameReader::Progress QFIPCFrameReader::read(int fd,
                                                  const QFDecodingBudget::Waiting& waiting) {
    if (m_headerFilled < QFIPCFrame::kHeaderSize) {
        qsizetype filled = m_headerFilled;
        const Progress header = receive(fd, m_header, QFIPCFrame::kHeaderSize, filled);
        // Stored before the early return: if 2 of the 4 bytes came, the next call asks for the
        // other 2.
        m_headerFilled = static_cast<int>(filled);
        if (header != Progress::Frame) {
            return header;
        }
        m_announcedAt = Clock::now();
        const quint32 length = announcedLength();
        if (length > QFIPCFrame::kMaxPayloadSize) {
            return Progress::Oversized;
        }
        m_payloadFilled = 0;
        if (m_budget) {
            // Unlike the socket calls, this may block the thread for as long as waiting allows. It
            // runs once per frame, since a full header skips this block on later calls.
            QFResult<QFDecodingBudget::Reservation> held =
                m_budget->reserve(QFDecodingBudget::Use::FrameBytes, length, waiting);
            m_roomWaitEnded = true;
            if (!held) {
                if (!QFDecodingBudget::isNoRoom(held.error())) {
                    return Progress::Ended;
                }
                m_readingPast = true;
                // The refused payload is still in the stream and must be consumed, or its bytes
                // would be taken for the next header.
                m_ends = {length, {}, {}};
                return readPast(fd);
            }
            m_bytesHeld = std::move(held).value();
        }
        // Not filled here: pages the peer never sends are never touched.
        m_payload = QByteArray(length, Qt::Uninitialized);
    }
    if (m_readingPast) {
        return readPast(fd);
    }
    return receive(fd, m_payload.data(), m_payload.size(), m_payloadFilled);
}

QFIPCFrameReader::Progress QFIPCFrameReader::readPast(int fd) {
    const qsizetype length = m_ends.length;
    // The tail starts where the head ends at the earliest, so a short frame is kept whole.
    const qsizetype headEnd = std::min(length, kKeptHead);
    const qsizetype tailStart = std::max(headEnd, length - kKeptTail);
    char chunk[16 * 1024];
    while (m_payloadFilled < length) {
        // Never asks for more than the rest of this payload, so the next frame's header stays in
        // the socket.
        const auto received =
            receiveSome(fd, chunk, std::min<qsizetype>(sizeof(chunk), length - m_payloadFilled));
        if (const auto* progress = std::get_if<Progress>(&received)) {
            return *progress;
        }
        const qsizetype count = std::get<qsizetype>(received);
        const qsizetype from = m_payloadFilled;
        const qsizetype to = from + count;
        if (from < headEnd) {
            m_ends.head.append(chunk, std::min(to, headEnd) - from);
        }
        if (to > tailStart) {
            // A chunk may begin before the tail: if it covers bytes 150 to 250 and the tail starts
            // at 200, the first 50 are skipped and 50 appended.
            const qsizetype skip = std::max<qsizetype>(0, tailStart - from);
            m_ends.tail.append(chunk + skip, count - skip);
        }
        m_payloadFilled = to;
    }
    // Reported only when the whole payload has been consumed, so the stream stands at the next
    // header.
    return Progress::NoRoom;
}

void QFIPCFrameReader::clear() {
    m_headerFilled = 0;
    m_payload = QByteArray();
    m_payloadFilled = 0;
    // Assigning an empty reservation gives the bytes back. It comes after the payload is dropped,
    // so the budget does not show room while this reader still holds the memory.
    m_bytesHeld = QFDecodingBudget::Reservation();
    m_readingPast = false;
    m_ends = {};
}
