/** @brief TUN and TAP devices of /dev/net/tun, and the utun packet framing on them. */
#include "framework/platform/netlink/QFTunDevice.h"

#include "framework/core/QFLog.h"

#include <net/if.h>

#include <fcntl.h>
#include <linux/if_ether.h>
#include <linux/if_tun.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

// UDP segmentation offload came with Linux 6.2, later than some system headers.
#ifndef TUN_F_USO4
#define TUN_F_USO4 0x20
#define TUN_F_USO6 0x40
#endif

namespace {

std::atomic<bool> offloadsRefusedForTesting{false};

/// Asks the device for segmentation offload: TCP with checksums, and UDP where the kernel knows
/// it (an older kernel refuses the unknown bits with EINVAL: then TCP alone).
bool enableOffloads(int descriptor) {
    if (offloadsRefusedForTesting.load()) {
        return false;
    }
    const unsigned tcp = TUN_F_CSUM | TUN_F_TSO4 | TUN_F_TSO6 | TUN_F_TSO_ECN;
    return ::ioctl(descriptor, TUNSETOFFLOAD, tcp | TUN_F_USO4 | TUN_F_USO6) == 0 ||
           ::ioctl(descriptor, TUNSETOFFLOAD, tcp) == 0;
}

quint32 readBigEndian32(const unsigned char* bytes) {
    return (quint32(bytes[0]) << 24) | (quint32(bytes[1]) << 16) | (quint32(bytes[2]) << 8) |
           quint32(bytes[3]);
}

} // namespace

QString QFTunDevice::deviceName(Kind kind, int unit) {
    switch (kind) {
    case Kind::Utun:
        return QStringLiteral("utun%1").arg(unit);
    case Kind::Tun:
        return QStringLiteral("tun%1").arg(unit);
    case Kind::Tap:
        return QStringLiteral("vtap%1").arg(unit);
    }
    return {};
}

void QFTunDevice::setOffloadsRefusedForTesting(bool refused) {
    offloadsRefusedForTesting.store(refused);
}

QFResult<QFTunDevice::Device> QFTunDevice::open(Kind kind, int unit, bool withOffloads) {
    const QString name = deviceName(kind, unit);
    const QByteArray bytes = name.toLatin1();
    if (unit < 0 || bytes.size() >= IFNAMSIZ) {
        return QFError::fromErrno(EINVAL, QStringLiteral("open ") + name);
    }
    const bool offloads = withOffloads && kind != Kind::Tap;
    QFFileDescriptor descriptor(::open("/dev/net/tun", O_RDWR | O_CLOEXEC));
    if (!descriptor.isValid()) {
        return QFError::fromErrno(errno, QStringLiteral("open /dev/net/tun"));
    }
    ifreq request{};
    std::memcpy(request.ifr_name, bytes.constData(), static_cast<size_t>(bytes.size()));
    // Only utun keeps the packet information: it becomes the family header. Exclusive: a
    // persistent device of that name belongs to another program, which would otherwise find its
    // device reconfigured by us and left with our addresses and routes after we close it.
    request.ifr_flags = static_cast<short>((kind == Kind::Tap   ? IFF_TAP | IFF_NO_PI
                                            : kind == Kind::Tun ? IFF_TUN | IFF_NO_PI
                                                                : IFF_TUN) |
                                           IFF_TUN_EXCL | (offloads ? IFF_VNET_HDR : 0));
    if (::ioctl(descriptor.get(), TUNSETIFF, &request) != 0) {
        return QFError::fromErrno(errno, QStringLiteral("create ") + name);
    }
    if (offloads && !enableOffloads(descriptor.get())) {
        // The header cannot be taken off an attached device; the device goes with its only
        // descriptor, and is made again the plain way.
        descriptor.reset();
        return open(kind, unit, false);
    }
    return Device{std::move(descriptor), QString::fromLatin1(request.ifr_name), offloads};
}

bool QFTunDevice::familyHeaderFromPacketInformation(unsigned char header[4]) {
    const unsigned protocol = (unsigned(header[2]) << 8) | header[3];
    quint32 family = 0;
    if (protocol == ETH_P_IP) {
        family = kFamilyIPv4;
    } else if (protocol == ETH_P_IPV6) {
        family = kFamilyIPv6;
    } else {
        return false;
    }
    header[0] = 0;
    header[1] = 0;
    header[2] = static_cast<unsigned char>(family >> 8);
    header[3] = static_cast<unsigned char>(family);
    return true;
}

bool QFTunDevice::packetInformationFromFamilyHeader(unsigned char header[4]) {
    const quint32 family = readBigEndian32(header);
    unsigned protocol = 0;
    if (family == kFamilyIPv4) {
        protocol = ETH_P_IP;
    } else if (family == kFamilyIPv6) {
        protocol = ETH_P_IPV6;
    } else {
        return false;
    }
    header[0] = 0; // flags
    header[1] = 0;
    header[2] = static_cast<unsigned char>(protocol >> 8);
    header[3] = static_cast<unsigned char>(protocol);
    return true;
}

ssize_t QFTunDevice::readPacket(int fd, void* buffer, size_t size) {
    for (;;) {
        const ssize_t count = ::read(fd, buffer, size);
        if (count < 0 && errno == EINTR) {
            continue;
        }
        if (count < static_cast<ssize_t>(kHeaderSize)) {
            return count;
        }
        // The flags are in host byte order, unlike the ethertype beside them.
        quint16 flags = 0;
        std::memcpy(&flags, buffer, sizeof(flags));
        if (flags & TUN_PKT_STRIP) {
            // The packet did not fit and the kernel cut it short: a cut packet is no packet.
            QFLog::warning(QStringLiteral("tun"),
                           QStringLiteral("Dropped a packet larger than %1 bytes").arg(size));
            return 0;
        }
        if (!familyHeaderFromPacketInformation(static_cast<unsigned char*>(buffer))) {
            // Neither IPv4 nor IPv6 (the kernel may pass other protocols to a TUN device): such a
            // packet has no family a utun reader understands.
            return 0;
        }
        return count;
    }
}

ssize_t QFTunDevice::writePacket(int fd, const iovec* vector, int count) {
    // A fixed array keeps the per-packet path free of heap allocations.
    constexpr int kMaxVectors = 8;
    if (count < 1 || count > kMaxVectors || vector[0].iov_len != kHeaderSize) {
        errno = EINVAL;
        return -1;
    }
    unsigned char header[kHeaderSize];
    std::memcpy(header, vector[0].iov_base, kHeaderSize);
    if (!packetInformationFromFamilyHeader(header)) {
        errno = EAFNOSUPPORT;
        return -1;
    }
    iovec translated[kMaxVectors];
    std::memcpy(translated, vector, sizeof(iovec) * static_cast<size_t>(count));
    translated[0].iov_base = header;
    for (;;) {
        const ssize_t written = ::writev(fd, translated, count);
        if (written < 0 && errno == EINTR) {
            continue;
        }
        return written;
    }
}
