/** @brief A quit signal seen while start-up holds the main loop, where the signal is read. */
#pragma once

#include "framework/core/QFFileDescriptor.h"

#include <functional>
#include <thread>

/// The quit signals are read from a signal descriptor on the main loop, which start-up holds for
/// as long as it waits for the helper. For that long, a thread of its own watches the descriptor
/// without reading it (the main loop still takes the signal and quits) and tells `quitAsked` once,
/// on its thread, so that the waits can end.
class StartUpQuitWatch {
public:
    StartUpQuitWatch(int signalDescriptor, std::function<void()> quitAsked);
    /// Ends the watch.
    ~StartUpQuitWatch();
    StartUpQuitWatch(const StartUpQuitWatch&) = delete;
    StartUpQuitWatch& operator=(const StartUpQuitWatch&) = delete;

private:
    QFFileDescriptor m_stop; // an eventfd
    std::thread m_thread;
};
