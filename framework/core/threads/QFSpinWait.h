/** @brief A short busy wait before blocking, for hand-offs that usually complete within
 *  microseconds. */
#pragma once

#include <chrono>
#include <thread>

/// How long a hand-off is watched before the waiter blocks, unless its owner says otherwise.
inline constexpr std::chrono::microseconds kSpinLimit{50};

/// Keeps calling `condition` while it holds, for at most `limit`; true when it stopped holding
/// within that time. A thread that blocks on a condition variable or a socket is woken by
/// the kernel tens of microseconds later on a virtual machine; one that is still watching sees
/// the change at once.
template <typename Condition>
bool spinWhile(Condition condition, std::chrono::microseconds limit = kSpinLimit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (condition()) {
        if (std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        std::this_thread::yield();
    }
    return true;
}
