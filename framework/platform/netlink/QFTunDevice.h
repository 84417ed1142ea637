/** @brief TUN and TAP devices of /dev/net/tun, and the utun packet framing on them. */
#pragma once

#include "framework/core/QFError.h"
#include "framework/core/QFFileDescriptor.h"

#include <QString>

#include <sys/types.h>
#include <sys/uio.h>

/// A utun descriptor carries a 4-byte protocol family (big-endian, 2 for IPv4, 30 for IPv6) in
/// front of every packet. Our utun devices are TUN devices opened with packet information, whose
/// 4-byte header holds flags and an ethertype instead; `readPacket` and `writePacket` turn one into
/// the other, so everything above this class sees the family header. tun and tap devices carry
/// bare packets and frames.
/// Thread contract: stateless; the framing calls may run on any thread for any descriptor.
class QFTunDevice {
public:
    enum class Kind { Utun, Tun, Tap };

    static constexpr quint32 kFamilyIPv4 = 2;
    static constexpr quint32 kFamilyIPv6 = 30;
    static constexpr size_t kHeaderSize = 4;

    struct Device {
        QFFileDescriptor descriptor;
        QString name;
    };

    /// Creates the device "utun<unit>", "tun<unit>" or "vtap<unit>" (close-on-exec), never
    /// attaching to one that exists. Fails with EBUSY whenever a link holds the name: a device in
    /// use, a persistent one that another program keeps idle, or a link of another kind.
    static QFResult<Device> open(Kind kind, int unit);
    /// The device name of `kind` and `unit`.
    static QString deviceName(Kind kind, int unit);

    /// One read from a utun descriptor into `buffer`: on success its first 4 bytes hold the family
    /// header in place of the kernel's packet information. Returns what read(2) returns; a packet
    /// of an ethertype other than IPv4 or IPv6, or one too large for `size` (which the kernel
    /// would hand over cut short), reads as 0 bytes (dropped).
    static ssize_t readPacket(int fd, void* buffer, size_t size);
    /// One gathered write to a utun descriptor; `vector[0]` must be the 4-byte family header,
    /// which is written as the matching packet information. Returns what writev(2) returns; an
    /// unknown family fails with EAFNOSUPPORT.
    static ssize_t writePacket(int fd, const iovec* vector, int count);

    /// The two header translations, for tests and fuzzing.
    static bool familyHeaderFromPacketInformation(unsigned char header[4]);
    static bool packetInformationFromFamilyHeader(unsigned char header[4]);
};
