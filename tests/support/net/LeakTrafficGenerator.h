/** @brief Sends, at a steady pace, a DNS query to the resolver's name server and a datagram to a
 *  probe address: the traffic a tunnel must never let out in clear. */
#pragma once

#include "framework/core/QFFileDescriptor.h"

#include <QMap>
#include <QSet>
#include <QString>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

/// Every `interval` it reads the resolver file anew and sends one DNS query to the first
/// "nameserver" it names (the host's name server of the moment, as a resolving program would),
/// and one UDP datagram to `probeAddress`. Both carry the round's number in their first two
/// payload bytes (the query as its identifier), which OutgoingPacketCounter reads back.
///
/// A round is guarded when the resolver named the tunnel's name server both before it sent and
/// after: the host was using the tunnel throughout, so neither datagram may leave in clear. A
/// round that saw the resolver change may have sent after the tunnel had ended, when datagrams
/// rightly go by the host's own routes.
///
/// Make it on a thread inside the network namespace it is to send from (its sockets stay in the
/// namespace they were made in). Thread contract: any thread may call the public operations.
class LeakTrafficGenerator {
public:
    LeakTrafficGenerator(const QString& resolverFile, const QString& tunnelNameServer,
                         const QString& probeAddress,
                         std::chrono::milliseconds interval = std::chrono::milliseconds(50));
    ~LeakTrafficGenerator();
    LeakTrafficGenerator(const LeakTrafficGenerator&) = delete;
    LeakTrafficGenerator& operator=(const LeakTrafficGenerator&) = delete;

    bool isReady() const { return m_thread.joinable(); }
    /// Datagrams (queries and probes) the host took for sending so far.
    int datagramsSent() const;
    /// DNS queries the host took for sending to `server` so far.
    int queriesSentTo(const QString& server) const;
    /// The numbers of the guarded rounds so far.
    QSet<quint16> guardedRounds() const;
    /// The number of the last round sent so far (rounds count from 1); 0 before the first.
    quint16 lastRound() const;

    /// The first "nameserver" of a resolver file's text; empty when it names none.
    static QString firstNameServer(const QByteArray& resolverText);

private:
    void run();
    void sendRound();
    QString currentNameServer() const;

    const QString m_resolverFile;
    const QString m_tunnelNameServer;
    const QString m_probeAddress;
    const std::chrono::milliseconds m_interval;
    QFFileDescriptor m_querySocket;
    QFFileDescriptor m_probeSocket;
    quint16 m_round = 0;       ///< the sending thread's own
    mutable std::mutex m_lock; ///< guards m_sent, m_queriesSent, m_guarded, m_lastRound, m_stopping
    std::condition_variable m_stopRequested;
    int m_sent = 0;
    QMap<QString, int> m_queriesSent;
    QSet<quint16> m_guarded;
    quint16 m_lastRound = 0;
    bool m_stopping = false;
    std::thread m_thread;
};
