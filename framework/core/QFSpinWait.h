/** @brief A short busy wait before blocking, for hand-offs that usually complete within
 *  microseconds. */
#pragma once

#include <chrono>
#include <thread>

/// How long a hand-off is watched before the waiter blocks. A command's round trip passes four
/// hand-offs and takes about 40 us while every one is watched; with a window close to that, host
/// jitter lets one waiter fall asleep, the cycle grows by its wake-up, and every other window
/// expires too (160-190 us a request until the conversation pauses). 200 us keeps the margin.
inline constexpr std::chrono::microseconds kSpinLimit{200};

/// Keeps calling `condition` while it holds, for at most `kSpinLimit`; true when it stopped
/// holding within that time. A thread that blocks on a condition variable or a socket is woken by
/// the kernel tens of microseconds later on a virtual machine; one that is still watching sees
/// the change at once.
template <typename Condition> bool spinWhile(Condition condition) {
    const auto deadline = std::chrono::steady_clock::now() + kSpinLimit;
    while (condition()) {
        if (std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        std::this_thread::yield();
    }
    return true;
}
