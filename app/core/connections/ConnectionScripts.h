/** @brief The connections' scripts, which a quit ends rather than waits for. */
#pragma once

#include <QString>
#include <QStringList>

#include <chrono>
#include <optional>

/// A connection runs the user's scripts before it connects, once it is connected and once it is
/// down, and waits for each. While the application runs a script takes as long as it takes. Once
/// the application quits, a script that is running is ended at once (its process group is sent
/// SIGTERM, then SIGKILL), and a script started after that (a connection's on its way down) may
/// run until the quit's allowance has passed: a quit never waits on a script that does not end.
///
/// Thread contract: any thread.
class ConnectionScripts {
public:
    /// Runs `script` with /bin/sh in `workingDirectory`, its output and errors read together; its
    /// output split at line ends, or none when it could not run or its output was not UTF-8.
    static std::optional<QStringList> run(const QString& script, const QString& workingDirectory);
    /// The application quits: scripts end from now on as described above.
    static void endFromNowOn(std::chrono::milliseconds allowance);
    /// Tests: scripts run to their own end again.
    static void runToTheirEnd();
};
