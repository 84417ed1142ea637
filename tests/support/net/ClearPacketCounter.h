/** @brief Counts the IP packets a network namespace sends out of one interface. */
#pragma once

#include "framework/core/QFFileDescriptor.h"

#include <QByteArray>
#include <QString>

#include <functional>
#include <mutex>

/// An AF_PACKET socket on `device` of the namespace the constructing thread is in (build it
/// inside `runInNamespace`): every packet leaving by that interface is queued on it, and `count`
/// takes what is queued and says how many of the IPv4 packets leaving so far match. Nothing runs
/// in the background: what the kernel queued before a `count` is counted by it. Needs root.
///
/// Thread contract: any thread; `m_countLock` orders the reads.
class ClearPacketCounter {
public:
    /// Whether an outgoing IPv4 packet (its IP header and payload) counts.
    using Match = std::function<bool(const QByteArray& packet)>;

    ClearPacketCounter(const QString& device, Match match);

    bool isReady() const { return m_socket.isValid(); }
    /// The matching packets that left since construction.
    int count();
    /// Matches packets to an IPv4 destination inside `network`/`prefixLength`.
    static Match toNetwork(const QString& network, int prefixLength);

private:
    QFFileDescriptor m_socket;
    const Match m_match;
    std::mutex m_countLock; // guards m_count and the reads of m_socket
    int m_count = 0;
};
