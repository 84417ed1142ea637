/** @brief The 10-byte virtio-net header that a TUN device with offloads puts before each packet. */
#pragma once

#include <QtGlobal>

/// The header's fields are in the host's byte order (a TUN device's default). It says whether
/// the packet is a TCP or UDP super-packet to be cut into segments of `segmentSize` payload bytes
/// (`gsoType`), and whether its transport checksum is still to be completed (`needsChecksum`:
/// the field at `checksumStart + checksumOffset` holds the pseudo-header's sum). Plain value;
/// any thread.
struct QFVirtioNetHeader {
    static constexpr qint64 kSize = 10;

    enum GsoType : quint8 {
        kGsoNone = 0,
        kGsoTCPv4 = 1,
        kGsoUDP = 3, ///< IPv4 fragmentation offload; never switched on, so refused
        kGsoTCPv6 = 4,
        kGsoUDPL4 = 5, ///< UDP segmentation, either family
    };
    /// The bit of `gsoType` that marks a TCP super-packet sent with ECN's CWR.
    static constexpr quint8 kGsoECN = 0x80;
    static constexpr quint8 kFlagNeedsChecksum = 1;
    static constexpr quint8 kFlagDataValid = 2;

    quint8 flags = 0;
    quint8 gsoType = kGsoNone;
    quint16 headerLength = 0;
    quint16 segmentSize = 0;
    quint16 checksumStart = 0;
    quint16 checksumOffset = 0;

    bool needsChecksum() const { return (flags & kFlagNeedsChecksum) != 0; }

    /// Reads the header from `kSize` bytes at `bytes`.
    static QFVirtioNetHeader read(const unsigned char* bytes);
    /// Writes the header into `kSize` bytes at `to`.
    void write(unsigned char* to) const;
};
