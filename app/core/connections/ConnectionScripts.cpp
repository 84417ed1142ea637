/** @brief The connections' scripts and the quit's end of them. */
#include "app/core/connections/ConnectionScripts.h"

#include "app/core/support/QFUtilities.h"

#include <mutex>

namespace {

using Clock = std::chrono::steady_clock;

// An empty quitAt means no quit has begun; the allowance counts only once it is set.
struct QuitEnd {
    std::mutex lock; // guards quitAt, allowance
    std::optional<Clock::time_point> quitAt;
    std::chrono::milliseconds allowance{0};
};

QuitEnd& quitEnd() {
    static QuitEnd state;
    return state;
}

/// When a script started at `startedAt` must end: none before a quit.
std::optional<Clock::time_point> endOf(Clock::time_point startedAt) {
    QuitEnd& state = quitEnd();
    const std::scoped_lock lock(state.lock);
    if (!state.quitAt) {
        return std::nullopt;
    }
    // With a quit at 10 s and an allowance of 3 s, a script started at 8 s gets the deadline 10 s,
    // which has already passed, and one started at 12 s gets 13 s. The allowance runs from the
    // quit, not from the script's start, so scripts run one after another share it.
    return startedAt < *state.quitAt ? *state.quitAt : *state.quitAt + state.allowance;
}

} // namespace

std::optional<QStringList> ConnectionScripts::run(const QString& script,
                                                  const QString& workingDirectory) {
    QStringList output;
    const Clock::time_point startedAt = Clock::now();
    // The deadline is passed as a function because a quit may begin while the script is running; a
    // value computed here would miss it.
    QFUtilities::runTaskUntil(QStringLiteral("/bin/sh"), {script}, &output, workingDirectory,
                              [startedAt] { return endOf(startedAt); });
    if (output.isEmpty()) {
        return std::nullopt;
    }
    return output;
}

void ConnectionScripts::endFromNowOn(std::chrono::milliseconds allowance) {
    QuitEnd& state = quitEnd();
    const std::scoped_lock lock(state.lock);
    // The first call wins: a repeated one neither moves the quit's time nor extends the allowance.
    if (!state.quitAt) {
        state.quitAt = Clock::now();
        state.allowance = allowance;
    }
}

void ConnectionScripts::runToTheirEnd() {
    QuitEnd& state = quitEnd();
    const std::scoped_lock lock(state.lock);
    state.quitAt.reset();
}
