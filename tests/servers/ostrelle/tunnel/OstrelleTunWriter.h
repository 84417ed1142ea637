/** @brief Writes a tunnel's packets to its TUN device on a thread of its own. */
#pragma once

#include "framework/core/QFFileDescriptor.h"
#include "tests/servers/ostrelle/tunnel/OstrelleSegmentJoiner.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <thread>
#include <vector>

/// Writing a packet to a TUN device runs the kernel's receive path (TCP included) inside the
/// write, which costs more than decrypting it. This writer takes that work off the pump's thread:
/// the pump `push`es packets into a bounded ring (one buffer made once: nothing is allocated per
/// packet) and a second thread writes them, one write() per packet. When the ring is full `push`
/// refuses; the pump then stops reading its stream until `wakeFd` becomes readable, so
/// back-pressure reaches the sending peer instead of a queue.
/// One producer thread (the pump's) and the writer's own thread.
class OstrelleTunWriter {
public:
    /// `offloads`: the device takes a virtio-net header before each packet; consecutive segments
    /// of one TCP flow in the ring are then joined into one write.
    OstrelleTunWriter(int tunFd, bool offloads);
    ~OstrelleTunWriter();
    OstrelleTunWriter(const OstrelleTunWriter&) = delete;
    OstrelleTunWriter& operator=(const OstrelleTunWriter&) = delete;

    /// Queues one packet (1..65535 bytes). False when the ring has no room for it yet: the
    /// writer then makes `wakeFd` readable once it has freed enough. A packet with nothing behind
    /// it (`moreFollow` false) that finds the ring empty is written at once on the caller's
    /// thread: a lone packet (a ping, an acknowledgement) gains nothing from the second core and
    /// would wait for the writer's wake-up; the writer has nothing queued, so the order holds.
    bool push(const uint8_t* packet, size_t size, bool moreFollow = true);
    /// Readable when room was freed after a refused `push`, or when the device failed.
    int wakeFd() const { return m_producerWake.get(); }
    /// Empties `wakeFd` after it was readable.
    void clearWake();
    /// The device refused a write with an error that will not pass.
    bool failed() const { return m_failed.load(); }
    /// Writes what is queued (unless the device failed), then ends the thread. Idempotent.
    void finish();
    /// Writes the device dropped (queue full, packet it rejects). Final after `finish`.
    uint64_t writeErrors() const { return m_writeErrors.load(std::memory_order_relaxed); }

private:
    void writeLoop();
    bool writePacket(const uint8_t* packet, size_t size);
    /// Joins the packet to those held, writing them first when it cannot follow them.
    bool deliver(const uint8_t* packet, size_t size);
    bool writeJoined();
    bool written(ssize_t result);

    int m_tunFd;
    std::unique_ptr<OstrelleSegmentJoiner> m_joiner; ///< with offloads only
    std::vector<uint8_t> m_ring;
    // Positions only grow; a record's offset is its position modulo the ring's size.
    std::atomic<size_t> m_head{0}; ///< next record to write (the writer's)
    std::atomic<size_t> m_tail{0}; ///< end of the queued records (the pump's)
    std::atomic<bool> m_writerSleeping{false};
    std::atomic<bool> m_roomWanted{false};
    std::atomic<bool> m_finishing{false};
    std::atomic<bool> m_failed{false};
    std::atomic<uint64_t> m_writeErrors{0};
    QFFileDescriptor m_writerWake;   ///< eventfd the writer sleeps on while the ring is empty
    QFFileDescriptor m_producerWake; ///< eventfd the pump polls
    std::thread m_thread;
};
