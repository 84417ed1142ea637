/** @brief The clock behind the sockets' whole-second time limits. */
#pragma once

/// Class operations only; callable from any thread.
class QFSocketTimeout {
public:
    QFSocketTimeout() = delete;

    /// Seconds on the monotonic clock: only differences mean anything, and a change of the wall
    /// clock never stretches or cuts short a wait.
    static double nowSeconds();
    /// Whole seconds left of a limit of `timeout` seconds that started at `start` (a `nowSeconds`
    /// value), truncated toward zero: below 1 once less than a second is left.
    static int secondsLeft(double start, int timeout);
};
