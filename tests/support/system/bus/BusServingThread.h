/** @brief Serves a stand-in's sd-bus connection on a thread of its own. */
#pragma once

#include "framework/core/QFFileDescriptor.h"

#include <systemd/sd-bus.h>

#include <functional>
#include <mutex>
#include <thread>

/// Processes every message that comes on `bus` and, each time round, runs `round` on the same
/// thread (a stand-in's signals go out there); `wake` makes it go round at once. Stops and joins
/// on destruction; the bus stays the caller's. `wake` may be called from any thread.
class BusServingThread {
public:
    BusServingThread(sd_bus* bus, std::function<void()> round = {});
    ~BusServingThread();
    BusServingThread(const BusServingThread&) = delete;
    BusServingThread& operator=(const BusServingThread&) = delete;

    bool started() const { return m_thread.joinable(); }
    void wake();

private:
    void serve();

    sd_bus* const m_bus; // used only by the serving thread once it runs
    const std::function<void()> m_round;
    QFFileDescriptor m_wake;
    std::mutex m_lock; // guards m_stopping
    bool m_stopping = false;
    std::thread m_thread;
};
