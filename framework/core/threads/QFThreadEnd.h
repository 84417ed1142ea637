/** @brief Ending a thread from an owner that may be destroyed on that very thread. */
#pragma once

#include <thread>

/// Joins `thread`, or detaches it when called on it: an object whose thread held the last
/// reference to it is destroyed on that thread, which then returns without touching the object.
inline void joinOrDetach(std::thread& thread) {
    if (!thread.joinable()) {
        return;
    }
    if (thread.get_id() == std::this_thread::get_id()) {
        thread.detach();
    } else {
        thread.join();
    }
}
