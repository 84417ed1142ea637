/*
 * A thread sleeps in poll on the signal descriptor and an eventfd, which the destructor writes to
 * wake the thread before joining it.
 */
#include "app/core/StartUpQuitWatch.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>

StartUpQuitWatch::StartUpQuitWatch(int signalDescriptor, std::function<void()> quitAsked)
    : m_stop(::eventfd(0, EFD_CLOEXEC)) {
    if (!m_stop.isValid() || signalDescriptor < 0) {
        return; // the main loop still takes the signal, once start-up is over
    }
    m_thread = std::thread([signalDescriptor, stop = m_stop.get(), quitAsked] {
        std::array<pollfd, 2> watched{{{signalDescriptor, POLLIN, 0}, {stop, POLLIN, 0}}};
        int ready = 0;
        do {
            ready = ::poll(watched.data(), watched.size(), -1);
        } while (ready < 0 && errno == EINTR);
        // If one poll finds both ready, the stop wins and quitAsked is skipped.
        if (ready > 0 && (watched[0].revents & POLLIN) && !(watched[1].revents & POLLIN)) {
            quitAsked();
        }
    });
}

StartUpQuitWatch::~StartUpQuitWatch() {
    if (m_thread.joinable()) {
        const std::uint64_t one = 1;
        (void)!::write(m_stop.get(), &one, sizeof(one));
        // Waits out a quitAsked still running, so that callback must not wait for the destroying
        // thread.
        m_thread.join();
    }
}
