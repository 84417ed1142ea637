/** @brief The server's packet pump: tunnel frames on the TLS stream to and from its TUN device. */
#pragma once

#include "framework/core/QFFileDescriptor.h"
#include "tests/servers/ostrelle/OstrelleServerOptions.h"
#include "tests/servers/ostrelle/tunnel/OstrelleTunWriter.h"

#include <openssl/ssl.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

/// What other threads may ask of a running pump: stop it (another tunnel takes over, or the
/// server ends) or fire its misbehaviour now. Set a flag, then `notify`.
struct OstrelleTunnelControl {
    OstrelleTunnelControl();
    void notify() const;

    QFFileDescriptor wake; ///< eventfd the pump polls
    std::atomic<bool> stop{false};
    std::atomic<bool> trigger{false};
};

struct OstrelleTunnelCounters {
    uint64_t framesFromClient = 0;
    uint64_t bytesFromClient = 0;
    uint64_t zeroFramesFromClient = 0;
    uint64_t tunWriteErrors = 0;
    uint64_t framesToClient = 0;
    uint64_t bytesToClient = 0;
};

/// Moves frames (a 2-byte big-endian length, then one IP packet) between the TLS stream and the
/// TUN device until the stream ends, fails or the pump is stopped. The socket is switched to
/// non-blocking. Buffers are made once per tunnel: nothing is allocated per packet. Packets read
/// from the TUN device are gathered (up to 64 KiB) into one TLS write; the TUN device is not read
/// while a TLS write is blocked, so back-pressure reaches the sending kernel instead of a queue.
/// Packets from the stream are written to the TUN device by an `OstrelleTunWriter` on a second
/// thread, so the two directions use two cores; the stream is not read while its ring is full.
/// All calls on the SSL object stay on the thread that calls `run` (the tunnel's session thread).
class OstrelleTunnelPump {
public:
    using EventSink = std::function<void(const std::string&)>;

    /// `tunOffloads`: the device carries a virtio-net header and hands over TCP super-packets.
    OstrelleTunnelPump(SSL* ssl, int socketFd, int tunFd, bool tunOffloads,
                       const OstrelleServerOptions& options, OstrelleTunnelControl& control,
                       EventSink events);

    /// Runs until the tunnel ends; gives the reason. `initial` holds stream bytes that were read
    /// before the pump started (frames sent right behind the last request).
    std::string run(const std::string& initial);
    /// Final once `run` has returned.
    const OstrelleTunnelCounters& counters() const { return m_counters; }

private:
    enum class Flush { Done, Blocked, Failed };

    std::string pump(const std::string& initial);
    bool readFromTls(std::string& reason, bool& more);
    bool deliverFrames();
    bool readFromTun(std::string& reason);
    Flush flushOut();
    void appendOut(const uint8_t* data, size_t size);
    void fireMisbehaviour();

    SSL* m_ssl;
    int m_socketFd;
    int m_tunFd;
    bool m_tunOffloads;
    std::vector<uint8_t> m_tunRead; ///< one super-packet and its header, with offloads
    const OstrelleServerOptions& m_options;
    OstrelleTunnelControl& m_control;
    EventSink m_events;

    std::vector<uint8_t> m_in;
    size_t m_inFill = 0;
    std::vector<uint8_t> m_out;
    size_t m_outStart = 0;
    size_t m_outEnd = 0;
    OstrelleTunWriter* m_writer = nullptr; ///< lives while `run` runs
    bool m_ringFull = false;
    bool m_writeBlocked = false;
    bool m_readWantsWrite = false;
    bool m_autoTriggered = false;
    bool m_injectionDue = false;
    bool m_dropDue = false;
    bool m_badRecordDue = false;
    std::vector<uint8_t> m_oversizedFrame;
    std::vector<uint8_t> m_garbage;
    OstrelleTunnelCounters m_counters;
};
