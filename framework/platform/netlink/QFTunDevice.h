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
///
/// A TUN or utun device may be opened with offloads: each packet then also carries a 10-byte
/// virtio-net header (behind the family header on utun), the kernel may hand over one large TCP
/// or UDP packet for many (segmentation offload, with checksums left to complete), and a write
/// may be such a packet for the kernel to take as the segments it stands for. `readPacket` and
/// `writePacket` pass that header through untouched.
/// Thread contract: the framing calls may run on any thread for any descriptor; the test switch
/// is set before devices are opened.
class QFTunDevice {
public:
    enum class Kind { Utun, Tun, Tap };

    static constexpr quint32 kFamilyIPv4 = 2;
    static constexpr quint32 kFamilyIPv6 = 30;
    static constexpr size_t kHeaderSize = 4;

    /// The virtio-net header of a device opened with offloads.
    static constexpr size_t kOffloadHeaderSize = 10;

    struct Device {
        QFFileDescriptor descriptor;
        QString name;
        /// The device carries the virtio-net header and segments TCP (and UDP, where the kernel
        /// can) into large packets.
        bool offloads = false;
    };

    /// Creates the device "utun<unit>", "tun<unit>" or "vtap<unit>" (close-on-exec), never
    /// attaching to one that exists. Fails with EBUSY whenever a link holds the name: a device in
    /// use, a persistent one that another program keeps idle, or a link of another kind.
    /// `withOffloads` (TUN and utun only) asks for the virtio-net header, checksum offload and
    /// TCP segmentation offload, with UDP segmentation where the kernel has it; a device or
    /// kernel that refuses them gets a device without (`offloads` tells).
    static QFResult<Device> open(Kind kind, int unit, bool withOffloads = false);
    /// For tests: devices opened from now on are refused their offloads, as an old kernel would.
    static void setOffloadsRefusedForTesting(bool refused);
    /// The device name of `kind` and `unit`.
    static QString deviceName(Kind kind, int unit);

    /// One read from a utun descriptor (with offloads: behind the 4 bytes, the virtio-net header)
    /// into `buffer`: on success its first 4 bytes hold the family header in place of the kernel's
    /// packet information. Returns what read(2) returns; a packet of an ethertype other than IPv4
    /// or IPv6, or one too large for `size` (which the kernel would hand over cut short), reads as
    /// 0 bytes (dropped).
    static ssize_t readPacket(int fd, void* buffer, size_t size);
    /// One gathered write to a utun descriptor; `vector[0]` must be the 4-byte family header,
    /// which is written as the matching packet information. Returns what writev(2) returns; an
    /// unknown family fails with EAFNOSUPPORT.
    static ssize_t writePacket(int fd, const iovec* vector, int count);

    /// The two header translations, for tests and fuzzing.
    static bool familyHeaderFromPacketInformation(unsigned char header[4]);
    static bool packetInformationFromFamilyHeader(unsigned char header[4]);
};
