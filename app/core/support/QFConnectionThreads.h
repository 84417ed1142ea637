/** @brief The threads of the connections and their manager, counted while they run, so that the
 *  application's end waits for them instead of ending the process under them. */
#pragma once

#include <chrono>
#include <functional>

/// A thread started here counts as running until its body has returned and everything the body
/// captured is gone (the last reference to a connection may go with it); it is joined afterwards,
/// so nothing of it runs once it no longer counts. Before the process ends (the application's
/// quit, a test's end) `waitForAll` waits for them: it cuts short the threads' waits made through
/// `sleepFor` and starts no new thread meanwhile. The threads hop to the main thread
/// synchronously, so on the main thread the wait goes on serving its events.
///
/// Thread contract: `start`, `sleepFor` and `wake` from any thread; `waitForAll` from the main
/// thread, or from any thread when there is no application object.
class QFConnectionThreads {
public:
    /// Runs `body` on a thread of its own. False, with `body` dropped unrun, while `waitForAll`
    /// runs: the process is ending.
    [[nodiscard]] static bool start(std::function<void()> body);
    /// Waits for `duration`, or until `stop` (when given) holds after a `wake`, or until
    /// `waitForAll` begins; true only when the whole duration passed. Whoever makes `stop` true
    /// calls `wake` afterwards. `stop` is tested under this class's lock: it may only read.
    static bool sleepFor(std::chrono::milliseconds duration,
                         const std::function<bool()>& stop = {});
    /// Wakes every `sleepFor` to test its `stop` again.
    static void wake();
    /// Waits, at most `limit`, until no thread started here runs; true when none does. A thread
    /// still running at `limit` is left to itself (and logged).
    static bool waitForAll(std::chrono::milliseconds limit);
    /// The threads started here that have not finished.
    static int running();
};
