/** @brief Waits on a condition with a deadline instead of sleeping a fixed time. */
#pragma once

#include <chrono>
#include <thread>

/// True as soon as `condition()` holds; false when `limit` passed first.
template <typename Condition>
bool eventually(Condition condition,
                std::chrono::milliseconds limit = std::chrono::milliseconds(5000)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}
