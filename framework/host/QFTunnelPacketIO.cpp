/** @brief One packet at a time between a tunnel descriptor and a QFBuffer. */
#include "framework/host/QFTunnelPacketIO.h"

#include "framework/core/QFBuffer.h"
#include "framework/core/QFError.h"
#include "framework/core/QFLog.h"
#include "framework/platform/netlink/QFTunDevice.h"

#include <sys/uio.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>

namespace {

const QString kSubsystem = QStringLiteral("network-interface");
// Sizes the stack array in readToBuffer and bounds the MTU accepted there; the two must stay tied
// together.
constexpr qint64 kMaxMTU = 65535;

} // namespace

qint64 QFTunnelPacketIO::write(int fd, bool utun, const QString& name, QFBuffer& buffer,
                               qint64 length) {
    // Clamping comes first, so an empty buffer or a length of zero or less returns without
    // touching the descriptor.
    const qint64 n = std::min(length, buffer.length());
    if (n <= 0) {
        return 0;
    }
    const QByteArray packet = buffer.peekRawData(n);
    ssize_t count = 0;
    if (utun) {
        // The family follows the IP version in the packet's first nibble.
        const bool ipv6 = (static_cast<unsigned char>(packet[0]) >> 4) == 6;
        // Every first nibble other than 6 is announced as IPv4; the packet is not checked further.
        const quint32 family = ipv6 ? QFTunDevice::kFamilyIPv6 : QFTunDevice::kFamilyIPv4;
        // The family goes out high byte first. Only its low 16 bits are used and the first two
        // bytes stay zero: a value of 0x0102 would become 0, 0, 1, 2.
        unsigned char header[4] = {0, 0, static_cast<unsigned char>(family >> 8),
                                   static_cast<unsigned char>(family)};
        // Header and packet are gathered into one write, so the device sees a single packet and
        // the payload need not be copied behind a header.
        iovec vector[2] = {{header, sizeof(header)},
                           {const_cast<char*>(packet.constData()), static_cast<size_t>(n)}};
        count = QFTunDevice::writePacket(fd, vector, 2);
        // Four bytes or fewer cover the header at most, so no packet byte was taken and the packet
        // stays in the buffer.
        if (count >= 0 && count <= 4) {
            return 0;
        }
        if (count > 0) {
            // The header is taken off again so that the count compares with `n`: 1404 bytes
            // written for a 1400-byte packet count as 1400.
            count -= 4;
        }
    } else {
        do {
            count = ::write(fd, packet.constData(), static_cast<size_t>(n));
        } while (count < 0 && errno == EINTR);
    }
    if (count < 0) {
        // Saved at once, since the logging calls below may change errno.
        const int error = errno;
        if (error == EAGAIN || error == EWOULDBLOCK) {
            return 0;
        }
        // Here the packet is at fault, not the descriptor, so the caller gets 0 and not the -1 of
        // a broken interface.
        if (error == EINVAL) {
            QFLog::warning(kSubsystem, QStringLiteral("Warning: Could not write to network "
                                                      "interface: %1")
                                           .arg(QFError::errnoText(error)));
            return 0;
        }
        QFLog::error(kSubsystem, QStringLiteral("Error: Could not write to network interface: %1")
                                     .arg(QFError::errnoText(error)));
        return -1;
    }
    // The rest of a truncated packet is not sent later, as it would arrive as a packet of its own.
    // The whole packet leaves the buffer below, while the smaller count is returned.
    if (count != n) {
        QFLog::warning(kSubsystem,
                       QStringLiteral("Packet written to %1 interface was destructively "
                                      "truncated (packet=%2,written=%3")
                           .arg(name)
                           .arg(n)
                           .arg(count));
    }
    buffer.removeData(n);
    return count;
}

qint64 QFTunnelPacketIO::readToBuffer(int fd, bool utun, qint64 mtu, QFBuffer& buffer,
                                      qint64 padding) {
    // These limits keep the pointer arithmetic inside `scratch`: the read starts at offset 16 and
    // takes up to 65535 + 4 bytes, which is exactly where the array ends.
    if (mtu <= 0 || mtu > kMaxMTU || padding < 0 || padding > kMaxPadding) {
        QFLog::error(kSubsystem, QStringLiteral("Could not read from network interface: invalid "
                                                "MTU %1 or padding %2")
                                     .arg(mtu)
                                     .arg(padding));
        return -1;
    }
    // Room in front of the packet for the padding, so padding and packet go into the buffer in
    // one step: either both are stored or neither is.
    std::array<unsigned char, kMaxPadding + 4 + kMaxMTU> scratch;
    unsigned char* const readAt = scratch.data() + kMaxPadding;
    const size_t readSize = static_cast<size_t>(mtu) + 4;
    ssize_t count = 0;
    if (utun) {
        count = QFTunDevice::readPacket(fd, readAt, readSize);
    } else {
        do {
            count = ::read(fd, readAt, readSize);
        } while (count < 0 && errno == EINTR);
    }
    if (count < 0) {
        const int error = errno;
        if (error == EAGAIN || error == EWOULDBLOCK) {
            return 0;
        }
        QFLog::error(kSubsystem, QStringLiteral("Could not read from network interface: %1")
                                     .arg(QFError::errnoText(error)));
        return -1;
    }
    if (count == 0) {
        return 0;
    }
    const unsigned char* packet = readAt;
    qint64 length = count;
    if (utun) {
        // A read of exactly 4 bytes is a header with no packet behind it.
        if (count <= 4) {
            QFLog::warning(kSubsystem,
                           QStringLiteral("Dropped a short packet of %1 bytes").arg(count));
            return 0;
        }
        packet += 4;
        length -= 4;
    }
    // The padding is laid over the bytes before the packet. On utun the packet starts at offset
    // 20, so 16 bytes of padding start at 4 and overwrite the header, which is no longer needed;
    // elsewhere they start at 0.
    unsigned char* const start = const_cast<unsigned char*>(packet) - padding;
    std::memset(start, 0, static_cast<size_t>(padding));
    // The packet has already been taken from the descriptor, so without room it is lost and cannot
    // be read again.
    if (buffer.availableLength() < padding + length ||
        !buffer.writeRawData(start, padding + length)) {
        QFLog::warning(kSubsystem, QStringLiteral("Write to buffer failed: packet of %1 bytes "
                                                  "dropped")
                                       .arg(length));
        return 0;
    }
    return length;
}
