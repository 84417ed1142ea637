#include "helper/ostrelle/QFOstrellePacketPump.h"

#include "framework/core/QFLog.h"
#include "framework/net/tls/QFTCPSSLSocket.h"
#include "framework/platform/netlink/QFLinkWatch.h"
#include "framework/platform/netlink/QFTunDevice.h"
#include "framework/vpn/QFOstrelleFrameReader.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <span>
#include <thread>

namespace {

const QString kSubsystem = QStringLiteral("ostrelle");
constexpr int kWaitMilliseconds = 60 * 1000;
/// After the tunnel was idle, the packet that wakes it is often a request whose answer comes back
/// within a round trip: the loop then looks for that answer without sleeping for a short while,
/// so it is handled on a core that is still awake instead of paying a wake-up (and a cold cache)
/// on top of the round trip. Only a wake from a real idle arms it, and the first traffic disarms
/// it, so a busy tunnel never watches and an idle one costs nothing.
constexpr std::chrono::microseconds kIdleBeforeWatch{1000};
constexpr std::chrono::microseconds kWatchForAnswer{300};
constexpr qint64 kLength = QFOstrelleFrameReader::kLengthSize;
constexpr qint64 kFamilyHeader = static_cast<qint64>(QFTunDevice::kHeaderSize);
/// Space in front of the outbound data: the family header is 2 bytes longer than a length.
constexpr qint64 kHeadroom = kFamilyHeader - kLength;
constexpr qint64 kOffloadHeader = static_cast<qint64>(QFTunDevice::kOffloadHeaderSize);
/// The largest read from an interface with offloads: both headers and a packet of 64 KiB, which
/// in IPv6 is the largest payload length and the 40-byte header outside it. A larger read would
/// be cut short by the kernel and dropped.
constexpr qint64 kSuperPacketRead = kFamilyHeader + kOffloadHeader + 0xFFFF + 40;

/// Whole frames of the MTU that the outbound buffer holds.
qint64 outboundFrames(qint64 mtu, bool offloads) {
    const qint64 frames = QFOstrellePacketPump::kFramesPerWrite;
    return offloads && mtu > 0
               ? std::max(frames, QFOstrellePacketPump::kOffloadBytesPerWrite / (mtu + kLength))
               : frames;
}

/// The family header that goes in front of `packet` on the interface.
void familyHeaderFor(const unsigned char* packet, unsigned char header[4]) {
    const bool ipv6 = (packet[0] >> 4) == 6;
    const quint32 family = ipv6 ? QFTunDevice::kFamilyIPv6 : QFTunDevice::kFamilyIPv4;
    header[0] = 0;
    header[1] = 0;
    header[2] = static_cast<unsigned char>(family >> 8);
    header[3] = static_cast<unsigned char>(family);
}

} // namespace

QFOstrellePacketPump::QFOstrellePacketPump(std::shared_ptr<QFTCPSSLSocket> socket,
                                           int interfaceDescriptor, qint64 mtu,
                                           QFLinkWatch* linkWatch, bool offloads)
    : m_socket(std::move(socket)), m_interface(interfaceDescriptor), m_mtu(mtu),
      m_linkWatch(linkWatch), m_wakeUp(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)),
      m_in(static_cast<size_t>(kInboundCapacity)),
      m_out(static_cast<size_t>(kHeadroom + outboundFrames(mtu, offloads) * (mtu + kLength))),
      m_outStart(kHeadroom), m_outEnd(kHeadroom), m_offloads(offloads),
      m_superPacket(offloads ? static_cast<size_t>(kSuperPacketRead) : 0),
      m_coalescer(offloads ? 0xFFFF : 0) {}

void QFOstrellePacketPump::cancel() {
    if (m_wakeUp.isValid()) {
        const quint64 one = 1;
        [[maybe_unused]] const ssize_t written = ::write(m_wakeUp.get(), &one, sizeof one);
    }
}

QFOstrellePacketPump::EndReason QFOstrellePacketPump::run() {
    if (!m_socket || m_interface < 0 || !m_wakeUp.isValid() || m_mtu <= 0 ||
        m_mtu > QFOstrelleFrameReader::kMaximumPacket) {
        return EndReason::SetupFailed;
    }
    const int socketDescriptor = m_socket->fileDescriptor();
    if (socketDescriptor < 0) {
        return EndReason::StreamClosed;
    }
    // Each pass hands its whole batch to the socket in one write, so Nagle has nothing left to
    // gather; left on, it would hold a small packet until the server acknowledged the one before
    // (a ping waiting out the peer's delayed acknowledgement, tens of milliseconds). The profile's
    // socket flag still governs the connection before the tunnel starts. A transport that is not
    // TCP refuses the option and has no Nagle to turn off.
    const int on = 1;
    ::setsockopt(socketDescriptor, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    using Clock = std::chrono::steady_clock;
    auto watchUntil = Clock::time_point::min();
    for (;;) {
        // A super-packet not yet cut up is read no further until it is.
        const bool roomForPacket =
            static_cast<qint64>(m_out.size()) - m_outEnd >= m_mtu + kLength &&
            !m_splitter.hasNext();
        pollfd descriptors[4] = {
            {socketDescriptor, static_cast<short>(POLLIN | (outboundPending() ? POLLOUT : 0)), 0},
            {m_interface, static_cast<short>(roomForPacket ? POLLIN : 0), 0},
            {m_wakeUp.get(), POLLIN, 0},
            {m_linkWatch != nullptr ? m_linkWatch->fileDescriptor() : -1, POLLIN, 0},
        };
        // Bytes TLS already decrypted do not show on the descriptor: do not sleep on them.
        const bool buffered = m_socket->hasBufferedInput();
        const Clock::time_point before = Clock::now();
        const bool watching = !buffered && before < watchUntil;
        if (watching) {
            std::this_thread::yield(); // looking, not sleeping: the core stays free for others
        }
        const int ready = ::poll(descriptors, m_linkWatch != nullptr ? 4 : 3,
                                 buffered || watching ? 0 : kWaitMilliseconds);
        if (ready < 0) {
            if (errno == EINTR) {
                continue;
            }
            QFLog::error(kSubsystem, QStringLiteral("Select error"));
            return EndReason::WaitFailed;
        }
        if (descriptors[2].revents != 0) {
            return EndReason::Cancelled;
        }
        if (descriptors[3].revents != 0 &&
            m_linkWatch->readChanges() != QFLinkWatch::Change::None) {
            return EndReason::LinkLost;
        }
        if (ready == 0 && !buffered) {
            continue;
        }
        const Clock::time_point after = Clock::now();
        watchUntil = !watching && !buffered && after - before >= kIdleBeforeWatch
                         ? after + kWatchForAnswer
                         : Clock::time_point::min();
        if ((descriptors[0].revents & (POLLIN | POLLHUP | POLLERR)) != 0 || buffered) {
            if (!readFromSocket()) {
                return EndReason::StreamClosed;
            }
            if (!writeFramesToInterface()) {
                return EndReason::FramingLost;
            }
        }
        if ((descriptors[1].revents & (POLLERR | POLLHUP | POLLNVAL)) != 0) {
            return EndReason::InterfaceFailed;
        }
        if ((descriptors[1].revents & POLLIN) != 0 &&
            !(m_offloads ? readSuperPackets() : readFromInterface())) {
            return EndReason::InterfaceFailed;
        }
        if (outboundPending() && !sendToSocket()) {
            return EndReason::StreamClosed;
        }
        if (m_splitter.hasNext()) {
            cutSegments(); // into the room the send made; sent in the next pass
        }
    }
}

bool QFOstrellePacketPump::readFromSocket() {
    const qint64 capacity = static_cast<qint64>(m_in.size());
    for (;;) {
        if (m_inStart > 0 && capacity - m_inEnd < m_mtu + kLength) {
            // Keep the unfinished frame and make room behind it (it is shorter than a frame).
            std::memmove(m_in.data(), m_in.data() + m_inStart,
                         static_cast<size_t>(m_inEnd - m_inStart));
            m_inEnd -= m_inStart;
            m_inStart = 0;
        }
        const qint64 room = capacity - m_inEnd;
        if (room <= 0) {
            return true; // cut frames first; the rest is read at once in the next pass
        }
        const qint64 received =
            m_socket->readRawData(reinterpret_cast<char*>(m_in.data() + m_inEnd), room);
        if (received < 0) {
            return false;
        }
        m_inEnd += received;
        if (received == 0 || !m_socket->hasBufferedInput()) {
            return true;
        }
    }
}

bool QFOstrellePacketPump::writeFramesToInterface() {
    for (;;) {
        const QFOstrelleFrameReader::Frame frame =
            QFOstrelleFrameReader::next(m_in.data() + m_inStart, m_inEnd - m_inStart);
        // Judged on its length alone: a stream out of step is not left waiting for a packet
        // that will never be whole.
        if (frame.packetLength > m_mtu) {
            m_lostFramingLength = frame.packetLength;
            if (!m_coalescer.isEmpty()) {
                writeJoined(); // the frames before the lost framing were whole
            }
            return false;
        }
        if (!frame.complete) {
            break;
        }
        const qint64 frameStart = m_inStart;
        unsigned char* packet = m_in.data() + m_inStart + frame.packetOffset;
        m_inStart += frame.frameLength;
        if (frame.packetLength == 0) {
            continue;
        }
        if (m_offloads) {
            writeOffloaded(packet, frame.packetLength, frameStart);
            continue;
        }
        unsigned char header[4];
        familyHeaderFor(packet, header);
        const iovec vector[2] = {{header, sizeof header},
                                 {packet, static_cast<size_t>(frame.packetLength)}};
        countWrite(QFTunDevice::writePacket(m_interface, vector, 2), 1);
    }
    if (!m_coalescer.isEmpty()) {
        writeJoined(); // packets that arrive together are joined, never held for later ones
    }
    if (m_inStart == m_inEnd) {
        m_inStart = m_inEnd = 0;
    }
    return true;
}

void QFOstrellePacketPump::countWrite(ssize_t written, quint64 packets) {
    // A packet the interface refuses is dropped, as the network would drop it.
    if (written > 0) {
        m_counters.framesToInterface += packets;
    } else {
        m_counters.framesDropped += packets;
    }
}

void QFOstrellePacketPump::writeOffloaded(const unsigned char* packet, qint64 length,
                                          qint64 frameStart) {
    if (m_joining) {
        const bool starting = m_coalescer.isEmpty();
        if (m_coalescer.add(packet, length)) {
            if (starting) {
                m_joinedFrom = frameStart;
            }
            return;
        }
        if (!m_coalescer.isEmpty()) {
            writeJoined();
            if (m_joining && m_coalescer.add(packet, length)) {
                m_joinedFrom = frameStart;
                return;
            }
        }
    }
    unsigned char header[4];
    familyHeaderFor(packet, header);
    unsigned char none[kOffloadHeader] = {}; // no segmentation, checksum complete
    const iovec vector[3] = {{header, sizeof header},
                             {none, sizeof none},
                             {const_cast<unsigned char*>(packet), static_cast<size_t>(length)}};
    countWrite(QFTunDevice::writePacket(m_interface, vector, 3), 1);
}

void QFOstrellePacketPump::writeJoined() {
    const int segments = m_coalescer.segments();
    const std::span<const unsigned char> joined = m_coalescer.take();
    unsigned char header[4];
    familyHeaderFor(joined.data() + kOffloadHeader, header);
    const iovec vector[2] = {{header, sizeof header},
                             {const_cast<unsigned char*>(joined.data()), joined.size()}};
    const ssize_t written = QFTunDevice::writePacket(m_interface, vector, 2);
    if (written >= 0 || segments == 1 || errno != EINVAL) {
        countWrite(written, static_cast<quint64>(segments));
        m_counters.joinedWritesToInterface += written >= 0 && segments > 1 ? 1 : 0;
        return;
    }
    // The kernel takes no joined packets: the originals are still in the inbound buffer.
    QFLog::warning(kSubsystem, QStringLiteral("The interface refuses joined packets: writing "
                                              "them one by one"));
    m_joining = false;
    qint64 at = m_joinedFrom;
    for (int rewritten = 0; rewritten < segments;) {
        const QFOstrelleFrameReader::Frame frame =
            QFOstrelleFrameReader::next(m_in.data() + at, m_inEnd - at);
        if (frame.packetLength > 0) {
            writeOffloaded(m_in.data() + at + frame.packetOffset, frame.packetLength, at);
            ++rewritten;
        }
        at += frame.frameLength;
    }
}

bool QFOstrellePacketPump::readSuperPackets() {
    for (qint64 reads = 0; reads < kFramesPerWrite && !m_splitter.hasNext(); ++reads) {
        if (static_cast<qint64>(m_out.size()) - m_outEnd < m_mtu + kLength) {
            return true;
        }
        const ssize_t count =
            QFTunDevice::readPacket(m_interface, m_superPacket.data(), m_superPacket.size());
        if (count < 0) {
            return errno == EAGAIN || errno == EWOULDBLOCK;
        }
        if (count <= kFamilyHeader + kOffloadHeader) {
            continue;
        }
        const unsigned char* offloadHeader = m_superPacket.data() + kFamilyHeader;
        const QFVirtioNetHeader header = QFVirtioNetHeader::read(offloadHeader);
        if (m_splitter.start(header, offloadHeader + kOffloadHeader,
                             count - kFamilyHeader - kOffloadHeader,
                             m_mtu) != QFSegmentSplitter::Start::Ready) {
            ++m_counters.packetsRefused;
            continue;
        }
        if (header.gsoType != QFVirtioNetHeader::kGsoNone) {
            ++m_counters.superPacketsFromInterface;
        }
        cutSegments();
    }
    return true;
}

void QFOstrellePacketPump::cutSegments() {
    const qint64 capacity = static_cast<qint64>(m_out.size());
    while (m_splitter.hasNext() && capacity - m_outEnd >= kLength + m_splitter.nextLength()) {
        const qint64 length = m_splitter.next(m_out.data() + m_outEnd + kLength);
        QFOstrelleFrameReader::writeLength(m_out.data() + m_outEnd, static_cast<quint16>(length));
        m_outEnd += kLength + length;
        ++m_counters.packetsFromInterface;
    }
}

bool QFOstrellePacketPump::readFromInterface() {
    const qint64 capacity = static_cast<qint64>(m_out.size());
    for (qint64 reads = 0; reads < kFramesPerWrite; ++reads) {
        const qint64 at = m_outEnd; // where the next frame's length goes
        if (capacity - at < m_mtu + kLength) {
            return true;
        }
        // The family header lands on the 2 bytes before the length and on the length itself;
        // the 2 bytes before belong to the previous frame (or the headroom) and are put back.
        unsigned char* const readAt = m_out.data() + at - kHeadroom;
        unsigned char saved[kHeadroom];
        std::memcpy(saved, readAt, kHeadroom);
        const ssize_t count = QFTunDevice::readPacket(m_interface, readAt,
                                                      static_cast<size_t>(m_mtu + kFamilyHeader));
        const int error = errno;
        std::memcpy(readAt, saved, kHeadroom);
        if (count < 0) {
            return error == EAGAIN || error == EWOULDBLOCK;
        }
        if (count <= kFamilyHeader) {
            continue; // nothing stored, so no length is written for it
        }
        const qint64 packetLength = count - kFamilyHeader;
        QFOstrelleFrameReader::writeLength(m_out.data() + at, static_cast<quint16>(packetLength));
        m_outEnd = at + kLength + packetLength;
        ++m_counters.packetsFromInterface;
    }
    return true;
}

bool QFOstrellePacketPump::sendToSocket() {
    if (m_outEnd > m_outStart) {
        const qint64 sent = m_socket->sendRawData(m_out.data() + m_outStart,
                                                  static_cast<int>(m_outEnd - m_outStart), false);
        if (sent < 0) {
            return false;
        }
        ++m_counters.tlsWrites;
        m_outStart += sent;
        if (m_outStart == m_outEnd) {
            m_outStart = m_outEnd = kHeadroom;
        } else if (m_outStart > kHeadroom) {
            std::memmove(m_out.data() + kHeadroom, m_out.data() + m_outStart,
                         static_cast<size_t>(m_outEnd - m_outStart));
            m_outEnd -= m_outStart - kHeadroom;
            m_outStart = kHeadroom;
        }
    }
    const int flushed = m_socket->flushPendingOutput();
    if (flushed < 0) {
        return false;
    }
    m_tlsPending = flushed > 0;
    return true;
}
