/** @brief Sends, at a steady pace, a DNS query to the resolver's name server and a datagram to a
 *  probe address: the traffic a tunnel must never let out in clear. */
#pragma once

#include "framework/core/QFFileDescriptor.h"

#include <QMap>
#include <QString>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

/// Every `interval` it reads the resolver file anew and sends one DNS query to the first
/// "nameserver" it names (the host's name server of the moment, as a resolving program would),
/// and one UDP datagram to `probeAddress`, until `stopProbes` or its end.
///
/// Make it on a thread inside the network namespace it is to send from (its sockets stay in the
/// namespace they were made in). Thread contract: any thread may call the public operations.
class LeakTrafficGenerator {
public:
    LeakTrafficGenerator(const QString& resolverFile, const QString& probeAddress,
                         std::chrono::milliseconds interval = std::chrono::milliseconds(50));
    ~LeakTrafficGenerator();
    LeakTrafficGenerator(const LeakTrafficGenerator&) = delete;
    LeakTrafficGenerator& operator=(const LeakTrafficGenerator&) = delete;

    bool isReady() const { return m_thread.joinable(); }
    /// No more datagrams to the probe address from now on; the queries go on.
    void stopProbes() { m_probing = false; }
    /// DNS queries the host took for sending to `server` so far.
    int queriesSentTo(const QString& server) const;
    int probesSent() const { return m_probesSent.load(); }

    /// The first "nameserver" of a resolver file's text; empty when it names none.
    static QString firstNameServer(const QByteArray& resolverText);

private:
    void run();
    void sendOnce();

    const QString m_resolverFile;
    const QString m_probeAddress;
    const std::chrono::milliseconds m_interval;
    QFFileDescriptor m_querySocket;
    QFFileDescriptor m_probeSocket;
    std::atomic<bool> m_probing{true};
    std::atomic<int> m_probesSent{0};
    mutable std::mutex m_lock; ///< guards m_queriesSent, m_stopping
    std::condition_variable m_stopRequested;
    QMap<QString, int> m_queriesSent;
    bool m_stopping = false;
    std::thread m_thread;
};
