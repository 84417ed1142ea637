/** @brief Moves IP packets between a tunnel interface and a TLS stream of length-framed packets. */
#pragma once

#include "framework/core/QFFileDescriptor.h"
#include "framework/net/offload/QFSegmentCoalescer.h"
#include "framework/net/offload/QFSegmentSplitter.h"

#include <QtGlobal>

#include <memory>
#include <vector>

class QFLinkWatch;
class QFTCPSSLSocket;

/// One pump per tunnel, run on the session thread. Each frame is a 2-byte big-endian length and
/// one packet. Memory is taken once, when the pump is made; a pass of the loop allocates nothing.
///
/// Towards the server, packets read from the interface are gathered behind their lengths in one
/// flat buffer and handed to TLS in one write, so several small packets share a record. The
/// interface is read only while the buffer has room for a whole packet and its length; while TLS
/// has not taken everything, the pump waits for the socket to become writable instead of reading
/// more, so a slow server pushes back to the sender's kernel. While it runs, the socket sends
/// without Nagle's delay: the batch is the coalescing, and a small packet must not wait for the
/// acknowledgement of an earlier one.
///
/// From the server, whatever TLS has decrypted is read into a second flat buffer and cut into
/// frames in place; each packet is one write to the interface. A frame of length 0 is consumed
/// and writes nothing. The largest valid length is the tunnel MTU: the server's side of the
/// tunnel carries no larger packet, and the protocol sizes its frame buffer at MTU + 2 bytes, one
/// frame of an MTU-sized packet (so 1380 passes and 1381 does not on the engine's 1380-byte MTU).
/// A longer length cannot start a frame on an established tunnel: the stream has lost its framing
/// (bytes out of step, garbage inside TLS), every later "frame" would be cut from noise, so the
/// pump ends with FramingLost after writing the frames before it, and the connection is ended.
///
/// On an interface with offloads (a virtio-net header on every packet), one read can bring a
/// TCP or UDP super-packet of up to 64 KiB: it is read into a buffer of its own and cut into
/// packets of the MTU straight behind their lengths in the outgoing buffer, as many as fit; the
/// rest waits there, and the interface is not read again until it is all cut. Packets from the
/// server that continue each other (one TCP flow, in order) are joined and written in one go;
/// every other packet is written on its own behind an empty header. Should the kernel refuse a
/// joined write, its packets are written one by one and the pump joins no more.
///
/// After an idle spell the pump looks for the answer to the packet that woke it for a moment
/// before it sleeps again (see the source for why); a busy tunnel never does.
///
/// With a link watch, the pump also ends (LinkLost) as soon as its interface is taken down,
/// renamed or removed, or loses its address or the routes into it: the traffic those routes sent
/// into the tunnel has no way into it any more, and a tunnel that went on calling itself up would
/// hide that. The watch's descriptor sits in the same poll, so no packet pays for it.
///
/// `cancel` may be called from any thread: it wakes the loop through an eventfd, which then
/// ends. Nothing else is shared between threads; the sockets are closed by the pump's owner
/// after `run` returns.
class QFOstrellePacketPump {
public:
    enum class EndReason {
        Cancelled,
        StreamClosed,
        FramingLost,
        InterfaceFailed,
        LinkLost,
        WaitFailed,
        SetupFailed
    };

    /// Counters for tests and benchmarks; written by the pump's thread only.
    struct Counters {
        quint64 framesToInterface = 0;
        quint64 framesDropped = 0;
        quint64 packetsFromInterface = 0;
        quint64 tlsWrites = 0;
        /// Reads that brought a super-packet, and writes that carried joined packets.
        quint64 superPacketsFromInterface = 0;
        quint64 joinedWritesToInterface = 0;
        /// Reads whose packet could not be cut into packets of the MTU (dropped).
        quint64 packetsRefused = 0;
    };

    /// `linkWatch`, when given, watches the interface of `interfaceDescriptor`; its owner keeps
    /// it until `run` has returned. `offloads`: the interface carries the virtio-net header.
    QFOstrellePacketPump(std::shared_ptr<QFTCPSSLSocket> socket, int interfaceDescriptor,
                         qint64 mtu, QFLinkWatch* linkWatch = nullptr, bool offloads = false);
    QFOstrellePacketPump(const QFOstrellePacketPump&) = delete;
    QFOstrellePacketPump& operator=(const QFOstrellePacketPump&) = delete;

    /// Runs until the stream or the interface fails, the wait fails, or `cancel` was called
    /// (also before `run` began).
    EndReason run();
    void cancel();
    const Counters& counters() const { return m_counters; }
    /// After FramingLost: the length that could not start a frame.
    qint64 lostFramingLength() const { return m_lostFramingLength; }

    /// The room towards the server: this many whole frames of the MTU fit in one TLS write.
    static constexpr qint64 kFramesPerWrite = 32;
    /// With offloads, the room is at least what TLS takes in one write, so that the segments of
    /// one super-packet of 64 KiB go out together.
    static constexpr qint64 kOffloadBytesPerWrite = qint64{64} * 1024;
    /// Bytes read from TLS in one go; any frame the 16-bit length allows fits.
    static constexpr qint64 kInboundCapacity = qint64{2} * 0x10000;

private:
    bool readFromSocket();
    /// False when a length beyond the MTU shows the stream lost its framing.
    bool writeFramesToInterface();
    /// Reads packets while there is room; false on an interface error.
    bool readFromInterface();
    /// The same on an interface with offloads.
    bool readSuperPackets();
    /// Cuts what is left of the last super-packet into the outgoing buffer while it has room.
    void cutSegments();
    /// Writes one packet behind an empty virtio-net header, or joins it to those before.
    void writeOffloaded(const unsigned char* packet, qint64 length, qint64 frameStart);
    /// Writes the joined packets; when the kernel refuses them, one by one from `m_joinedFrom`.
    void writeJoined();
    void countWrite(ssize_t written, quint64 packets);
    /// Hands the gathered frames to TLS; false on a TLS error.
    bool sendToSocket();
    bool outboundPending() const { return m_outEnd > m_outStart || m_tlsPending; }

    std::shared_ptr<QFTCPSSLSocket> m_socket;
    int m_interface;
    qint64 m_mtu;
    QFLinkWatch* m_linkWatch; ///< owned by the pump's owner; may be null
    QFFileDescriptor m_wakeUp;
    Counters m_counters;
    qint64 m_lostFramingLength = 0;

    // Inbound: [m_inStart, m_inEnd) holds bytes not yet cut into frames.
    std::vector<unsigned char> m_in;
    qint64 m_inStart = 0;
    qint64 m_inEnd = 0;

    // Outbound: two bytes of headroom, so a packet can be read with its 4-byte family header
    // straddling the place of its length; [m_outStart, m_outEnd) holds frames not yet sent.
    std::vector<unsigned char> m_out;
    qint64 m_outStart = 0;
    qint64 m_outEnd = 0;
    bool m_tlsPending = false;

    // Offloads: the read buffer of one super-packet (family and virtio-net headers in front) and
    // the segments still to cut from it; the packets being joined, which stay in `m_in` from
    // `m_joinedFrom` on until they are written.
    bool m_offloads;
    std::vector<unsigned char> m_superPacket;
    QFSegmentSplitter m_splitter;
    QFSegmentCoalescer m_coalescer;
    qint64 m_joinedFrom = 0;
    bool m_joining = true;
};
