/** @brief Sends a UDP datagram to each of a changing list of targets, over and over. */
#pragma once

#include "framework/core/QFFileDescriptor.h"

#include <QStringList>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

/// Traffic that should never leave a host in clear while a tunnel is meant to carry it: every
/// `interval` one datagram to each target "address:port" that `targets` names at that moment (a
/// DNS query when the port is 53, so a resolver's name server gets what a real lookup sends).
/// Its socket is made by the constructing thread, in that thread's network namespace (build it
/// inside `runInNamespace`); a datagram the host cannot route is simply not sent. Stops on
/// destruction.
///
/// Thread contract: construction and destruction on one thread; `targets` runs on its own.
class ProbeTraffic {
public:
    ProbeTraffic(std::function<QStringList()> targets, std::chrono::milliseconds interval);
    ~ProbeTraffic();
    ProbeTraffic(const ProbeTraffic&) = delete;
    ProbeTraffic& operator=(const ProbeTraffic&) = delete;

    bool isReady() const { return m_socket.isValid(); }
    /// Datagrams the kernel took so far.
    int sent() const { return m_sent.load(); }

private:
    void run(std::function<QStringList()> targets, std::chrono::milliseconds interval);

    QFFileDescriptor m_socket;
    std::atomic<bool> m_stop{false};
    std::atomic<int> m_sent{0};
    std::thread m_thread;
};
