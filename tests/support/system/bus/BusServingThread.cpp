/*
 * Serves an sd-bus connection on a thread of its own and calls `round` between bursts of messages.
 * The destructor sets the stop flag, wakes the thread and joins it, but does not close the
 * connection.
 */
#include "tests/support/system/bus/BusServingThread.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdint>

BusServingThread::BusServingThread(sd_bus* bus, std::function<void()> round)
    : m_bus(bus), m_round(std::move(round)), m_wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
    if (m_bus != nullptr && m_wake.isValid()) {
        m_thread = std::thread([this] { serve(); });
    }
}

BusServingThread::~BusServingThread() {
    if (m_thread.joinable()) {
        {
            std::scoped_lock lock(m_lock);
            m_stopping = true;
        }
        wake();
        m_thread.join();
    }
}

void BusServingThread::wake() {
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t woken = ::write(m_wake.get(), &one, sizeof one);
}

void BusServingThread::serve() {
    for (;;) {
        while (sd_bus_process(m_bus, nullptr) > 0) {
        }
        {
            std::scoped_lock lock(m_lock);
            // The flag is checked before the round, so no new round starts once stopping is seen.
            if (m_stopping) {
                return;
            }
        }
        if (m_round) {
            // The callback runs on the serving thread without the lock, after pending messages are
            // handled. The poll below waits at most 100 ms, so rounds recur even on a quiet bus.
            m_round();
        }
        pollfd entries[2] = {{sd_bus_get_fd(m_bus), short(sd_bus_get_events(m_bus)), 0},
                             {m_wake.get(), POLLIN, 0}};
        ::poll(entries, 2, 100);
        std::uint64_t drained = 0;
        // Nothing to drain is no failure: the poll ended on the bus or its time.
        [[maybe_unused]] const ssize_t drainedBytes =
            ::read(m_wake.get(), &drained, sizeof drained);
    }
}
