/** @brief The TUN writer thread and its ring of packets. */
#include "tests/servers/ostrelle/tunnel/OstrelleTunWriter.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace {

// Enough for several hundred full-size packets: the pump rarely waits, the memory stays small.
constexpr size_t kRingCapacity = 1024 * 1024;
constexpr size_t kRecordHeader = 2;
// Records start on 4-byte boundaries, so the space left at the ring's end is either none or room
// for a header; a zero length there means "continue at the start".
constexpr size_t kAlignment = 4;

size_t recordSize(size_t packetSize) {
    return (kRecordHeader + packetSize + kAlignment - 1) & ~(kAlignment - 1);
}

void signal(const QFFileDescriptor& eventFd) {
    const uint64_t one = 1;
    [[maybe_unused]] const ssize_t written = ::write(eventFd.get(), &one, sizeof one);
}

} // namespace

OstrelleTunWriter::OstrelleTunWriter(int tunFd, bool offloads)
    : m_tunFd(tunFd), m_joiner(offloads ? std::make_unique<OstrelleSegmentJoiner>() : nullptr),
      m_ring(kRingCapacity), m_writerWake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)),
      m_producerWake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)), m_thread([this] { writeLoop(); }) {}

OstrelleTunWriter::~OstrelleTunWriter() {
    finish();
}

bool OstrelleTunWriter::push(const uint8_t* packet, size_t size, bool moreFollow) {
    const size_t tail = m_tail.load(std::memory_order_relaxed);
    // The writer moves its head past a record only after writing it: an empty ring means every
    // earlier packet is already in the device.
    if (!moreFollow && m_head.load() == tail) {
        if (!writePacket(packet, size)) {
            m_failed.store(true);
            signal(m_producerWake);
        }
        return true;
    }
    const size_t offset = tail % kRingCapacity;
    const size_t record = recordSize(size);
    const size_t skip = offset + record > kRingCapacity ? kRingCapacity - offset : 0;
    size_t used = tail - m_head.load();
    if (kRingCapacity - used < skip + record) {
        // Ask for a wake-up, then look again: the writer may have freed room in between.
        m_roomWanted.store(true);
        used = tail - m_head.load();
        if (kRingCapacity - used < skip + record) {
            return false;
        }
    }
    if (skip > 0) {
        m_ring[offset] = 0;
        m_ring[offset + 1] = 0;
    }
    uint8_t* at = m_ring.data() + (offset + skip) % kRingCapacity;
    at[0] = static_cast<uint8_t>(size >> 8);
    at[1] = static_cast<uint8_t>(size & 0xff);
    std::memcpy(at + kRecordHeader, packet, size);
    m_tail.store(tail + skip + record);
    if (m_writerSleeping.load()) {
        signal(m_writerWake);
    }
    return true;
}

void OstrelleTunWriter::clearWake() {
    uint64_t value = 0;
    [[maybe_unused]] const ssize_t count = ::read(m_producerWake.get(), &value, sizeof value);
}

void OstrelleTunWriter::finish() {
    if (!m_thread.joinable()) {
        return;
    }
    m_finishing.store(true);
    signal(m_writerWake);
    m_thread.join();
}

void OstrelleTunWriter::writeLoop() {
    while (true) {
        size_t head = m_head.load(std::memory_order_relaxed);
        const size_t tail = m_tail.load();
        if (head == tail) {
            if (m_finishing.load()) {
                return;
            }
            // Announce the sleep, then look again: a push in between either sees the flag or
            // is seen here.
            m_writerSleeping.store(true);
            if (m_tail.load() == head && !m_finishing.load()) {
                pollfd entry{m_writerWake.get(), POLLIN, 0};
                while (::poll(&entry, 1, -1) < 0 && errno == EINTR) {
                }
                uint64_t value = 0;
                [[maybe_unused]] const ssize_t count =
                    ::read(m_writerWake.get(), &value, sizeof value);
            }
            m_writerSleeping.store(false);
            continue;
        }
        while (head != tail) {
            const size_t offset = head % kRingCapacity;
            const uint8_t* at = m_ring.data() + offset;
            const size_t size = static_cast<size_t>(at[0]) << 8 | at[1];
            if (size == 0) {
                head += kRingCapacity - offset;
            } else {
                if (!(m_joiner ? deliver(at + kRecordHeader, size)
                               : writePacket(at + kRecordHeader, size))) {
                    m_failed.store(true);
                    signal(m_producerWake);
                    return;
                }
                head += recordSize(size);
            }
            if (head == tail && m_joiner && !m_joiner->empty() && !writeJoined()) {
                m_failed.store(true);
                signal(m_producerWake);
                return;
            }
            // Records still held for joining are not yet in the device: the head waits for them.
            if (m_joiner && !m_joiner->empty()) {
                continue;
            }
            m_head.store(head);
            // Wake a waiting pump once half the ring is free, not after every packet.
            if (m_roomWanted.load() && tail - head <= kRingCapacity / 2 &&
                m_roomWanted.exchange(false)) {
                signal(m_producerWake);
            }
        }
    }
}

bool OstrelleTunWriter::deliver(const uint8_t* packet, size_t size) {
    if (m_joiner->add(packet, size)) {
        return true;
    }
    if (!m_joiner->empty() && !writeJoined()) {
        return false;
    }
    return m_joiner->add(packet, size) || writePacket(packet, size);
}

bool OstrelleTunWriter::writeJoined() {
    size_t size = 0;
    const uint8_t* joined = m_joiner->take(size);
    return written(::write(m_tunFd, joined, size));
}

bool OstrelleTunWriter::writePacket(const uint8_t* packet, size_t size) {
    if (m_joiner) {
        uint8_t none[OstrelleSegmentJoiner::kHeaderSize] = {};
        const iovec parts[2] = {{none, sizeof none}, {const_cast<uint8_t*>(packet), size}};
        return written(::writev(m_tunFd, parts, 2));
    }
    return written(::write(m_tunFd, packet, size));
}

bool OstrelleTunWriter::written(ssize_t result) {
    if (result >= 0) {
        return true;
    }
    if (errno != EAGAIN && errno != EINVAL && errno != EIO && errno != ENOBUFS) {
        return false;
    }
    m_writeErrors.fetch_add(1, std::memory_order_relaxed);
    return true;
}
