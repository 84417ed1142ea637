/** @brief The "resetNetwork" command: the current set's enabled services turned off and on. */
#pragma once

#include <QStringList>

#include <chrono>

/// Turns every enabled service of the current network set off (committed and applied), then on
/// again; services that refuse to come back on are retried a few times, a short pause apart.
/// Those still refusing after the last round stay off.
///
/// Thread contract: any thread; the network preferences' lock orders it against every other
/// writer on the host, and it is never held across a pause.
class QFNetworkReset {
public:
    struct Options {
        int retryRounds = 3;
        std::chrono::milliseconds retryPause{330};
    };

    QFNetworkReset() = default;
    explicit QFNetworkReset(Options options) : m_options(options) {}

    /// The services it could not turn on again; empty when all came back (or there was nothing
    /// to reset).
    QStringList resetNetwork() const;

private:
    Options m_options;
};
