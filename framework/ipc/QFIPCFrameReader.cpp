#include "framework/ipc/QFIPCFrameReader.h"

#include <sys/socket.h>

#include <cerrno>

namespace {

using Progress = QFIPCFrameReader::Progress;

/// Receives into `into` until `filled` reaches `length`, without blocking.
Progress receive(int fd, char* into, qsizetype length, qsizetype& filled) {
    while (filled < length) {
        const ssize_t count =
            ::recv(fd, into + filled, static_cast<size_t>(length - filled), MSG_DONTWAIT);
        if (count > 0) {
            filled += count;
        } else if (count == 0) {
            return Progress::Ended;
        } else if (errno != EINTR) {
            return errno == EAGAIN || errno == EWOULDBLOCK ? Progress::WouldBlock : Progress::Ended;
        }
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
        m_headerFilled = static_cast<int>(filled);
        if (header != Progress::Frame) {
            return header;
        }
        const quint32 length = announcedLength();
        if (length > QFIPCFrame::kMaxPayloadSize) {
            return Progress::Oversized;
        }
        if (m_budget) {
            QFResult<QFDecodingBudget::Reservation> held =
                m_budget->reserve(QFDecodingBudget::Use::FrameBytes, length, waiting);
            if (!held) {
                return Progress::Ended;
            }
            m_bytesHeld = std::move(held).value();
            m_roomGiven = true;
        }
        // Not filled here: pages the peer never sends are never touched.
        m_payload = QByteArray(length, Qt::Uninitialized);
        m_payloadFilled = 0;
    }
    return receive(fd, m_payload.data(), m_payload.size(), m_payloadFilled);
}

void QFIPCFrameReader::clear() {
    m_headerFilled = 0;
    m_payload = QByteArray();
    m_payloadFilled = 0;
    m_bytesHeld = QFDecodingBudget::Reservation();
}
