/** @brief The server's packet pump between the TLS stream and its TUN device. */
#include "tests/servers/ostrelle/tunnel/OstrelleTunnelPump.h"

#include "tests/servers/ostrelle/tunnel/OstrelleSegmentCutter.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace {

// Runs one poll loop that turns TLS bytes into packets for the writer and TUN reads into framed
// TLS output. Incoming bytes collect in `m_in`; `deliverFrames` cuts them into packets and pushes
// them, and a refused push sets `m_ringFull`, which stops TLS reads until the writer's wake-up.
// Outgoing frames lie in `m_out` between `m_outStart` and `m_outEnd` until `flushOut` drains them.
// `fireMisbehaviour` merely sets flags; the loop acts on them once `m_out` is empty, so injected
// bytes start at a frame boundary.
constexpr size_t kMaxPacket = 65535;
constexpr size_t kFrameHeader = 2;
// Room for several maximal frames, so a partial frame never blocks the next read.
constexpr size_t kInCapacity = 256 * 1024;
// A batch just under 64 KiB plus the 131070 bytes `readFromTun` wants free with offloads comes to
// under 196608, so one more read still fits.
constexpr size_t kOutCapacity = 256 * 1024;
// Gathering more than this before writing only adds latency; 64 KiB is four full TLS records.
constexpr size_t kBatchLimit = 64 * 1024;
// Reads per wake-up before the other direction gets its turn.
constexpr int kReadsPerPass = 64;

// Internet checksum over big-endian 16-bit words. The checksum field itself must be zero when this
// runs.
uint16_t checksum(const uint8_t* data, size_t size) {
    uint32_t sum = 0;
    for (size_t index = 0; index + 1 < size; index += 2) {
        sum += static_cast<uint32_t>(data[index] << 8 | data[index + 1]);
    }
    // An odd last byte counts as the high half of a word padded with zero.
    if (size % 2) {
        sum += static_cast<uint32_t>(data[size - 1] << 8);
    }
    // One fold can carry again, hence the loop: 0x1ffff becomes 0x10000, then 1.
    while (sum >> 16) {
        sum = (sum & 0xffff) + (sum >> 16);
    }
    return static_cast<uint16_t>(~sum);
}

// A well-formed IPv4 ICMP echo request of `length` bytes from the server's inner address to the
// client's, so an engine that wrongly accepts the oversized frame hands its kernel a real packet.
std::vector<uint8_t> oversizedFrame(const OstrelleServerOptions& options) {
    // Must be 28 to 65535: a 20-byte IPv4 and an 8-byte ICMP header are filled in below, and the
    // frame's length has two bytes.
    const size_t length = static_cast<size_t>(options.oversizedLength);
    std::vector<uint8_t> frame(kFrameHeader + length, 0);
    frame[0] = static_cast<uint8_t>(length >> 8);
    frame[1] = static_cast<uint8_t>(length & 0xff);
    uint8_t* packet = frame.data() + kFrameHeader;
    // Version 4 and a header of five 32-bit words, which is why the ICMP part starts at byte 20.
    packet[0] = 0x45;
    packet[2] = static_cast<uint8_t>(length >> 8);
    packet[3] = static_cast<uint8_t>(length & 0xff);
    packet[8] = 64;
    packet[9] = 1; // ICMP
    inet_pton(AF_INET, options.serverAddress.c_str(), packet + 12);
    inet_pton(AF_INET, options.clientAddress.c_str(), packet + 16);
    // Taken once the other header fields are set and while bytes 10 and 11 are still zero from the
    // vector's fill.
    const uint16_t headerSum = checksum(packet, 20);
    packet[10] = static_cast<uint8_t>(headerSum >> 8);
    packet[11] = static_cast<uint8_t>(headerSum & 0xff);
    uint8_t* icmp = packet + 20;
    icmp[0] = 8;
    icmp[4] = 0x4f;
    icmp[5] = 0x53;
    icmp[7] = 1;
    for (size_t index = 8; index < length - 20; ++index) {
        icmp[index] = static_cast<uint8_t>(index);
    }
    // Covers the ICMP header and its payload, so the payload has to be in place first.
    const uint16_t icmpSum = checksum(icmp, length - 20);
    icmp[2] = static_cast<uint8_t>(icmpSum >> 8);
    icmp[3] = static_cast<uint8_t>(icmpSum & 0xff);
    return frame;
}

// Noise from a fixed seed, so every run sends the same bytes.
std::vector<uint8_t> noise(size_t count, uint32_t seed) {
    std::vector<uint8_t> bytes(count);
    // The xorshift steps keep a zero state at zero for good, so the seed must not be 0.
    uint32_t state = seed;
    for (uint8_t& byte : bytes) {
        state ^= state << 13;
        state ^= state >> 17;
        state ^= state << 5;
        byte = static_cast<uint8_t>(state >> 24);
    }
    return bytes;
}

// A TLS 1.2 application-data record whose body is noise: no session can decrypt it, so the
// client's TLS layer fails on it (bad record MAC) the way it would on a corrupted stream.
std::vector<uint8_t> undecryptableRecord() {
    constexpr size_t kBody = 64;
    // Five header bytes, the last two being the body's length (0, 64), so the record has 69 bytes.
    // A body over 255 bytes would need the high length byte too.
    std::vector<uint8_t> record = {23, 3, 3, 0, kBody};
    const std::vector<uint8_t> body = noise(kBody, 0x5eed);
    record.insert(record.end(), body.begin(), body.end());
    return record;
}

} // namespace

// Non-blocking, so reading the counter when it is zero returns at once instead of stalling the
// pump.
OstrelleTunnelControl::OstrelleTunnelControl() : wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

// An eventfd takes 8-byte writes and adds them up. Several calls may collapse into one wake-up, so
// the request is carried by the flags and not by the count.
void OstrelleTunnelControl::notify() const {
    const uint64_t one = 1;
    [[maybe_unused]] const ssize_t written = ::write(wake.get(), &one, sizeof one);
}

// Keeps references to `options` and `control`, so both must outlive the pump; the SSL object and
// the descriptors stay the caller's to close. `m_tunRead` is empty without offloads, because
// packets are then read straight into `m_out`.
OstrelleTunnelPump::OstrelleTunnelPump(SSL* ssl, int socketFd, int tunFd, bool tunOffloads,
                                       const OstrelleServerOptions& options,
                                       OstrelleTunnelControl& control, EventSink events)
    : m_ssl(ssl), m_socketFd(socketFd), m_tunFd(tunFd), m_tunOffloads(tunOffloads),
      m_tunRead(tunOffloads ? OstrelleSegmentCutter::kHeaderSize + kMaxPacket : 0),
      m_options(options), m_control(control), m_events(std::move(events)), m_in(kInCapacity),
      m_out(kOutCapacity) {
    if (options.has(Misbehaviour::OversizedFrame)) {
        m_oversizedFrame = oversizedFrame(options);
    }
    if (options.has(Misbehaviour::GarbageStream)) {
        m_garbage = noise(static_cast<size_t>(options.garbageBytes), 0xbadf00d);
    }
}

std::string OstrelleTunnelPump::run(const std::string& initial) {
    OstrelleTunWriter writer(m_tunFd, m_tunOffloads);
    m_writer = &writer;
    const std::string reason = pump(initial);
    // Packets already taken from the stream still reach the device, as they would have had
    // they been written here.
    writer.finish();
    // Read after `finish`, since the packets still queued at the end can add errors.
    m_counters.tunWriteErrors = writer.writeErrors();
    m_writer = nullptr;
    return reason;
}

std::string OstrelleTunnelPump::pump(const std::string& initial) {
    const int flags = ::fcntl(m_socketFd, F_GETFL);
    ::fcntl(m_socketFd, F_SETFL, flags | O_NONBLOCK);
    // Partial writes let `flushOut` advance `m_outStart` record by record instead of waiting for
    // the whole batch to be accepted.
    SSL_set_mode(m_ssl, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    // OpenSSL may now take more from the socket than one record. Those bytes are invisible to
    // poll, so the loop also asks `SSL_has_pending`.
    SSL_set_read_ahead(m_ssl, 1);

    std::memcpy(m_in.data(), initial.data(), std::min(initial.size(), m_in.size()));
    m_inFill = std::min(initial.size(), m_in.size());
    // Done before the first poll: frames that are already here would not make the socket readable.
    if (!deliverFrames()) {
        return "tun device failed";
    }
    if (m_options.triggerAfterFrames == 0 ||
        m_counters.framesFromClient >= m_options.triggerAfterFrames) {
        m_autoTriggered = true;
        fireMisbehaviour();
    }

    bool moreToRead = false;
    std::string reason;
    while (true) {
        if (m_outEnd > m_outStart) {
            if (flushOut() == Flush::Failed) {
                return "stream write failed";
            }
        }
        // An empty `m_out` means the last frame has left whole, and gives `appendOut` the full
        // buffer. The garbage goes in last, so the zero and oversized frames before it still parse
        // as frames.
        if (m_outEnd == m_outStart && m_injectionDue) {
            m_injectionDue = false;
            if (m_options.has(Misbehaviour::ZeroFrame)) {
                static const uint8_t kZero[2] = {0, 0};
                appendOut(kZero, sizeof kZero);
            }
            if (!m_oversizedFrame.empty()) {
                appendOut(m_oversizedFrame.data(), m_oversizedFrame.size());
            }
            if (!m_garbage.empty()) {
                appendOut(m_garbage.data(), m_garbage.size());
            }
            continue;
        }
        if (m_outEnd == m_outStart && m_badRecordDue) {
            // Beside the session, between two of its records: nothing of it is half-written.
            m_badRecordDue = false;
            const std::vector<uint8_t> record = undecryptableRecord();
            // Goes straight to the socket, so the SSL object's own record sequence does not move.
            // A short send counts as a failure.
            if (::send(m_socketFd, record.data(), record.size(), MSG_NOSIGNAL) !=
                static_cast<ssize_t>(record.size())) {
                return "stream write failed";
            }
            continue;
        }
        // Tested after the other two, so due injections and the bad record are handed to the
        // socket before it is shut down.
        if (m_outEnd == m_outStart && m_dropDue) {
            // An abrupt end: no close_notify, just the transport going away.
            ::shutdown(m_socketFd, SHUT_RDWR);
            return "dropped on request";
        }

        // True when input is waiting that poll may not show: bytes held inside OpenSSL, or a pass
        // cut short by `kReadsPerPass`. Poll then just glances at the descriptors with a zero
        // timeout. A full ring switches this off, as the loop would otherwise spin without
        // reading.
        const bool readable = !m_ringFull && (moreToRead || SSL_has_pending(m_ssl));
        pollfd entries[4] = {
            {m_control.wake.get(), POLLIN, 0},
            {m_socketFd,
             static_cast<short>((m_ringFull ? 0 : POLLIN) |
                                (m_writeBlocked || m_readWantsWrite ? POLLOUT : 0)),
             0},
            {m_tunFd, static_cast<short>(m_writeBlocked ? 0 : POLLIN), 0},
            {m_writer->wakeFd(), POLLIN, 0},
        };
        if (::poll(entries, 4, readable ? 0 : -1) < 0) {
            if (errno == EINTR) {
                continue;
            }
            return std::string("poll: ") + std::strerror(errno);
        }
        // The counter is emptied before the flags are looked at. A flag set after that comes with
        // a new `notify`, so the next poll returns for it.
        if (entries[0].revents & POLLIN) {
            uint64_t value = 0;
            [[maybe_unused]] const ssize_t count =
                ::read(m_control.wake.get(), &value, sizeof value);
            if (m_control.stop.load()) {
                return "stopped";
            }
            // The exchange clears the request while reading it, so one trigger fires once.
            if (m_control.trigger.exchange(false)) {
                fireMisbehaviour();
            }
        }
        if (entries[3].revents & POLLIN) {
            m_writer->clearWake();
            if (m_writer->failed()) {
                return "tun device failed";
            }
            // The refused frame is still at the front of `m_in`. The flag is cleared first because
            // `deliverFrames` sets it again if the ring fills up once more.
            if (m_ringFull) {
                m_ringFull = false;
                if (!deliverFrames()) {
                    return "tun device failed";
                }
            }
        }
        // Any event leads to a read, errors and hang-ups included, so `SSL_read` gets to report
        // how the stream ended.
        if (!m_ringFull && (entries[1].revents || readable)) {
            m_readWantsWrite = false;
            if (!readFromTls(reason, moreToRead)) {
                return reason;
            }
        }
        if (entries[2].revents & (POLLIN | POLLERR | POLLHUP)) {
            if (!readFromTun(reason)) {
                return reason;
            }
        }
    }
}

// False ends the tunnel with `reason` set. `more` is true only when all 64 reads brought data,
// which tells the loop to come back without sleeping.
bool OstrelleTunnelPump::readFromTls(std::string& reason, bool& more) {
    more = false;
    for (int pass = 0; pass < kReadsPerPass; ++pass) {
        // Room is left here because `deliverFrames` leaves at most a partial frame, 65536 bytes,
        // when the ring took everything: 262144 - 65536 = 196608 free. With a full ring whole
        // frames stay behind too, so no read may happen then.
        const int count =
            SSL_read(m_ssl, m_in.data() + m_inFill, static_cast<int>(m_in.size() - m_inFill));
        if (count > 0) {
            m_inFill += static_cast<size_t>(count);
            if (!deliverFrames()) {
                reason = "tun device failed";
                return false;
            }
            if (m_ringFull) {
                // The writer wakes the pump once it has made room; the stream waits until then.
                return true;
            }
            continue;
        }
        const int error = SSL_get_error(m_ssl, count);
        if (error == SSL_ERROR_WANT_READ) {
            return true;
        }
        // TLS itself has something to send before it can read on; the loop then polls for POLLOUT
        // as well.
        if (error == SSL_ERROR_WANT_WRITE) {
            m_readWantsWrite = true;
            return true;
        }
        reason = error == SSL_ERROR_ZERO_RETURN ? "client closed the stream"
                                                : "stream ended without close_notify";
        return false;
    }
    more = true;
    return true;
}

// Hands over whole frames from the front of `m_in` and keeps the rest. False means the device
// failed, which the writer's thread may have found out after an earlier push was accepted.
bool OstrelleTunnelPump::deliverFrames() {
    size_t position = 0;
    while (m_inFill - position >= kFrameHeader) {
        // Bytes 0x05 0xdc give 1500, so the frame takes 1502 bytes.
        const size_t length =
            static_cast<size_t>(m_in[position]) << 8 | static_cast<size_t>(m_in[position + 1]);
        if (m_inFill - position < kFrameHeader + length) {
            break;
        }
        if (length == 0) {
            ++m_counters.zeroFramesFromClient;
        } else {
            // Even a partial frame behind this one counts as more to come.
            const bool moreFollow = m_inFill - (position + kFrameHeader + length) > 0;
            if (!m_writer->push(m_in.data() + position + kFrameHeader, length, moreFollow)) {
                // Leaves before the counters and `position` move, so the frame is offered again
                // later and counted once.
                m_ringFull = true;
                break;
            }
            m_counters.bytesFromClient += length;
        }
        ++m_counters.framesFromClient;
        position += kFrameHeader + length;
    }
    if (position > 0) {
        // The ranges may overlap, hence memmove. With two 1502-byte frames and 10 bytes of a
        // third, `position` is 3004 and the 10 bytes move to the start, where the next read
        // continues them.
        std::memmove(m_in.data(), m_in.data() + position, m_inFill - position);
        m_inFill -= position;
    }
    if (!m_autoTriggered && m_options.triggerAfterFrames > 0 &&
        m_counters.framesFromClient >= m_options.triggerAfterFrames) {
        m_autoTriggered = true;
        fireMisbehaviour();
    }
    return !m_writer->failed();
}

// Gathers packets until the device has none, the batch reaches its limit or `m_out` lacks room for
// a maximal read, then flushes once. With 1500-byte packets the limit stops it after 44 frames
// (66088 bytes).
bool OstrelleTunnelPump::readFromTun(std::string& reason) {
    const size_t batchStart = m_outEnd;
    // With offloads a read may be a super-packet of 64 KiB, framed as segments plus their headers.
    const size_t roomNeeded = m_tunOffloads ? 2 * kMaxPacket : kFrameHeader + kMaxPacket;
    while (m_outEnd + roomNeeded <= m_out.size() && m_outEnd - batchStart < kBatchLimit) {
        // Without offloads the packet lands two bytes past `m_outEnd`, so its length can be put in
        // front without a copy.
        uint8_t* const readAt =
            m_tunOffloads ? m_tunRead.data() : m_out.data() + m_outEnd + kFrameHeader;
        const size_t readSize = m_tunOffloads ? m_tunRead.size() : kMaxPacket;
        const ssize_t count = ::read(m_tunFd, readAt, readSize);
        if (count < 0) {
            if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) {
                break;
            }
            reason = std::string("tun read: ") + std::strerror(errno);
            return false;
        }
        if (count == 0) {
            break;
        }
        if (m_tunOffloads) {
            size_t frames = 0;
            const size_t appended = OstrelleSegmentCutter::appendFrames(
                readAt, static_cast<size_t>(count), m_out.data() + m_outEnd,
                m_out.size() - m_outEnd, frames);
            m_outEnd += appended;
            m_counters.framesToClient += frames;
            // Counts packet bytes without the framing: 3 frames in 4506 bytes add 4500.
            m_counters.bytesToClient += appended - frames * kFrameHeader;
            continue;
        }
        m_out[m_outEnd] = static_cast<uint8_t>(count >> 8);
        m_out[m_outEnd + 1] = static_cast<uint8_t>(count & 0xff);
        m_outEnd += kFrameHeader + static_cast<size_t>(count);
        ++m_counters.framesToClient;
        m_counters.bytesToClient += static_cast<uint64_t>(count);
    }
    if (flushOut() == Flush::Failed) {
        reason = "stream write failed";
        return false;
    }
    return true;
}

// Blocked is not a failure: the unsent bytes stay where they are and the next call offers them
// again, as OpenSSL requires of a retry. Meanwhile `m_writeBlocked` stops TUN polling and asks for
// POLLOUT.
OstrelleTunnelPump::Flush OstrelleTunnelPump::flushOut() {
    while (m_outStart < m_outEnd) {
        const int count =
            SSL_write(m_ssl, m_out.data() + m_outStart, static_cast<int>(m_outEnd - m_outStart));
        if (count > 0) {
            m_outStart += static_cast<size_t>(count);
            continue;
        }
        const int error = SSL_get_error(m_ssl, count);
        if (error == SSL_ERROR_WANT_WRITE || error == SSL_ERROR_WANT_READ) {
            m_writeBlocked = true;
            return Flush::Blocked;
        }
        return Flush::Failed;
    }
    // Both positions return to 0 only when everything is sent, which makes the whole buffer usable
    // again.
    m_outStart = m_outEnd = 0;
    m_writeBlocked = false;
    return Flush::Done;
}

void OstrelleTunnelPump::appendOut(const uint8_t* data, size_t size) {
    // Data that does not fit is left out whole, so no cut-off piece enters the stream.
    if (m_outEnd + size > m_out.size()) {
        return;
    }
    std::memcpy(m_out.data() + m_outEnd, data, size);
    m_outEnd += size;
}

// Can run in the middle of `deliverFrames`, so it sends nothing itself. Several kinds may be due
// at once; the loop works them off in its own order.
void OstrelleTunnelPump::fireMisbehaviour() {
    if (m_options.has(Misbehaviour::ZeroFrame) || m_options.has(Misbehaviour::OversizedFrame)) {
        m_injectionDue = true;
        if (m_options.has(Misbehaviour::ZeroFrame)) {
            m_events("MISBEHAVE what=zero-frame");
        }
        if (m_options.has(Misbehaviour::OversizedFrame)) {
            m_events("MISBEHAVE what=oversized-frame length=" +
                     std::to_string(m_options.oversizedLength));
        }
    }
    if (m_options.has(Misbehaviour::GarbageStream)) {
        m_injectionDue = true;
        m_events("MISBEHAVE what=garbage-stream bytes=" + std::to_string(m_garbage.size()));
    }
    if (m_options.has(Misbehaviour::BadRecord)) {
        m_badRecordDue = true;
        m_events("MISBEHAVE what=bad-record");
    }
    if (m_options.has(Misbehaviour::DropTunnel)) {
        m_dropDue = true;
        m_events("MISBEHAVE what=drop-tunnel");
    }
}
