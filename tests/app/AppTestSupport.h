/** @brief Waits for the application's tests: conditions met while the main thread keeps serving
 *  its event queue (main-queue hops, queued quits). */
#pragma once

#include <QCoreApplication>

#include <chrono>
#include <thread>

/// True as soon as `condition()` holds; false when `limit` passed first. Processes the main
/// thread's events in between.
template <typename Condition>
bool eventuallyServingEvents(Condition condition,
                             std::chrono::milliseconds limit = std::chrono::milliseconds(5000)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}
