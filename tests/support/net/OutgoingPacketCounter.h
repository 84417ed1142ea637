/** @brief Counts the IPv4 UDP packets that leave by one interface, by destination. */
#pragma once

#include "framework/core/QFFileDescriptor.h"

#include <QMap>
#include <QSet>
#include <QString>

#include <atomic>
#include <mutex>
#include <thread>
#include <utility>

/// What a tunnel must keep off a host's outside interface, seen the way a tap on the wire sees
/// it: an AF_PACKET socket bound to the interface takes a copy of every IPv4 packet the host
/// sends there, and a thread of its own counts the UDP ones by destination address and port,
/// keeping the first two payload bytes of each (LeakTrafficGenerator's round numbers).
///
/// Make it on a thread inside the interface's network namespace (the socket stays in the
/// namespace it was made in). Thread contract: the counts may be read from any thread.
class OutgoingPacketCounter {
public:
    explicit OutgoingPacketCounter(const QString& device);
    ~OutgoingPacketCounter();
    OutgoingPacketCounter(const OutgoingPacketCounter&) = delete;
    OutgoingPacketCounter& operator=(const OutgoingPacketCounter&) = delete;

    bool isReady() const { return m_thread.joinable(); }
    /// UDP packets to `address` (dotted) seen leaving so far; with `port` > 0 only those to it.
    int packetsTo(const QString& address, int port = 0) const;
    /// The first two payload bytes, big-endian, of the UDP packets to `address` and `port`.
    QSet<quint16> payloadNumbersTo(const QString& address, int port) const;

private:
    void run();
    void count(const unsigned char* packet, size_t length);

    QFFileDescriptor m_socket;
    QFFileDescriptor m_stop;
    mutable std::mutex m_countsLock; ///< guards m_counts, m_numbers
    QMap<std::pair<QString, int>, int> m_counts;
    QMap<std::pair<QString, int>, QSet<quint16>> m_numbers;
    std::thread m_thread;
};
