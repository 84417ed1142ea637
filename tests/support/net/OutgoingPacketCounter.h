/** @brief Counts the IPv4 packets that leave by one interface, by destination. */
#pragma once

#include "framework/core/QFFileDescriptor.h"

#include <QMap>
#include <QSet>
#include <QString>

#include <mutex>
#include <thread>
#include <utility>

/// What a tunnel must keep off a host's outside interface, seen the way a tap on the wire sees
/// it: an AF_PACKET socket bound to the interface takes a copy of every IPv4 packet the host
/// sends there. They are counted by destination address, UDP ones also by port, keeping the first
/// two payload bytes of each (LeakTrafficGenerator's round numbers).
///
/// A thread of its own counts what arrives, so the socket's queue never overflows, and every
/// question first counts what the kernel has queued so far: an answer covers every packet that
/// left before it was asked.
///
/// Make it on a thread inside the interface's network namespace (the socket stays in the
/// namespace it was made in). Needs root. Thread contract: the counts may be read from any thread.
class OutgoingPacketCounter {
public:
    explicit OutgoingPacketCounter(const QString& device);
    ~OutgoingPacketCounter();
    OutgoingPacketCounter(const OutgoingPacketCounter&) = delete;
    OutgoingPacketCounter& operator=(const OutgoingPacketCounter&) = delete;

    bool isReady() const { return m_thread.joinable(); }
    /// Packets of any protocol to an address inside `network`/`prefixLength` seen leaving so far.
    int packetsToNetwork(const QString& network, int prefixLength);
    /// UDP packets to `address` (dotted) seen leaving so far; with `port` > 0 only those to it.
    int packetsTo(const QString& address, int port = 0);
    /// The first two payload bytes, big-endian, of the UDP packets to `address` and `port`.
    QSet<quint16> payloadNumbersTo(const QString& address, int port);

private:
    void run();
    /// Counts every packet queued on the socket.
    void countQueuedLocked();
    void countLocked(const unsigned char* packet, size_t length);

    QFFileDescriptor m_socket;
    QFFileDescriptor m_stop;
    std::mutex m_countsLock; ///< guards the reads of m_socket, m_toAddress, m_udp, m_numbers
    QMap<QString, int> m_toAddress;
    QMap<std::pair<QString, int>, int> m_udp;
    QMap<std::pair<QString, int>, QSet<quint16>> m_numbers;
    std::thread m_thread;
};
