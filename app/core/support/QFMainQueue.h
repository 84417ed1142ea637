/** @brief The main-queue hop: runs a block synchronously on the GUI thread from any thread. */
#pragma once

#include <functional>

/// Every callback that may arrive on another thread and must touch the interface goes through
/// `performSync`. Inline when the caller already is on the main thread (or when no application
/// object exists, as in tests without one); otherwise the caller blocks until the main thread has
/// run the block. The main thread must therefore never wait for a thread that is inside a hop.
///
/// Once the main loop has ended (`setMainLoopEnded`), no one serves a hop any more: a hop then
/// runs nothing and returns at once, so a thread left running at the quit never blocks for good.
///
/// Thread contract: any thread.
class QFMainQueue {
public:
    static void performSync(const std::function<void()>& block);
    static bool isMainThread();
    /// Main thread only. True when the application's loop has returned: the hops waiting already
    /// are run here, and later ones run nothing. Tests that ran a loop of their own set it back.
    static void setMainLoopEnded(bool ended);
};
