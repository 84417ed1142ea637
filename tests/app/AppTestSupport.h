/** @brief Waits for the application's tests: conditions met while the main thread keeps serving
 *  its event queue (main-queue hops, queued quits), and the end of the connections' threads. */
#pragma once

#include "app/core/support/QFConnectionThreads.h"

#include <QCoreApplication>

#include <gtest/gtest.h>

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

/// Waits, as the application's quit does, until the connections' threads a test started have
/// ended, and fails the test when one still runs. A fixture's teardown calls it before it removes
/// what those threads use (folders, settings, helpers); every test ends with it as well.
inline void expectConnectionThreadsEnded() {
    EXPECT_TRUE(QFConnectionThreads::waitForAll(std::chrono::seconds(60)))
        << QFConnectionThreads::running() << " connection threads still run after the test";
}
