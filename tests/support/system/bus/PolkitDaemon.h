/** @brief Debian's polkitd on a test's private system bus, with the test's own rules and actions.
 */
#pragma once

#include "framework/core/QFFileDescriptor.h"
#include "tests/support/system/bus/PrivateSystemBus.h"

#include <QString>
#include <QTemporaryDir>

#include <sys/types.h>

/// polkitd runs in a mount namespace of its own where the test's folders are bind-mounted over
/// /etc/polkit-1/rules.d, /usr/share/polkit-1/rules.d (left empty) and /usr/share/polkit-1/actions,
/// so only the test's rules and actions count and the machine's policy is never touched. It talks
/// on whatever bus DBUS_SYSTEM_BUS_ADDRESS names when it starts (a PrivateSystemBus).
///
/// polkitd drops to its own user, which clears a parent-death signal, so it is tied to the test
/// another way: a supervising child waits on a pipe whose only writer is the test, and kills
/// polkitd when the pipe ends, whether the test closed it or died.
///
/// Needs root. Main test thread only.
class PolkitDaemon {
public:
    static constexpr const char* kDaemonProgram = "/usr/lib/polkit-1/polkitd";
    static constexpr const char* kBusName = "org.freedesktop.PolicyKit1";

    /// Whether Debian's polkitd is installed.
    static bool available();

    /// Starts polkitd on `bus` with one rules file of `rulesText` and the action file
    /// `actionFile`, and waits (with a deadline) until it owns its name there; see `started`.
    PolkitDaemon(const PrivateSystemBus& bus, const QString& rulesText, const QString& actionFile);
    ~PolkitDaemon();
    PolkitDaemon(const PolkitDaemon&) = delete;
    PolkitDaemon& operator=(const PolkitDaemon&) = delete;

    bool started() const { return m_started; }
    /// What went wrong when `started` is false.
    QString failure() const { return m_failure; }

private:
    bool spawn(const QString& rulesText, const QString& actionFile);
    bool supervisorRunning();

    QTemporaryDir m_folder;
    QFFileDescriptor m_lifeline; // write end of the pipe the supervisor waits on
    pid_t m_supervisor = -1;
    bool m_started = false;
    QString m_failure;
};
