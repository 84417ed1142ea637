/** @brief Cuts the TCP super-packets that a TUN device with segmentation offload hands over into
 *  tunnel frames. */
#pragma once

#include <cstddef>
#include <cstdint>

/// A read from a TUN device opened with IFF_VNET_HDR and TSO starts with a 10-byte virtio-net
/// header (host byte order): flags, GSO type, header length, segment size, checksum start and
/// offset. A TCP super-packet (GSO type 1 for IPv4, 4 for IPv6) is cut into segments of the
/// segment size as a network card would (RFC 793 sequence numbers, FIN and PSH on the last
/// segment only, CWR on the first, IPv4 identification counting up, every checksum computed);
/// any other packet passes whole, its checksum completed when the header says it is partial.
/// Each result is appended to `out` as a frame: 2-byte big-endian length, then the packet.
/// Pure functions; any thread.
class OstrelleSegmentCutter {
public:
    static constexpr size_t kHeaderSize = 10;

    /// Appends the frames of the read of `size` bytes at `read` (header included) to the `room`
    /// bytes at `out`. Returns the bytes appended: 0 when they would not fit or the read is not a
    /// packet that can be cut (then nothing is appended). `frames` counts the frames appended.
    static size_t appendFrames(const uint8_t* read, size_t size, uint8_t* out, size_t room,
                               size_t& frames);
};
