/** @brief Locks the private Secret Service's default collection, as a user or a screen lock does.
 */
#pragma once

#include <QProcess>
#include <QStringList>

/// Asks the session bus's Secret Service (the test's own gnome-keyring) to lock its default
/// collection. Unlocking again needs the user's password through a prompt, which a test session
/// without a display cannot show: the collection stays locked for the rest of the program, so
/// each test suite that locks runs under a registration of its own. True when the service locked
/// it.
inline bool lockDefaultKeyring() {
    QProcess gdbus;
    gdbus.start(QStringLiteral("gdbus"),
                {QStringLiteral("call"), QStringLiteral("--session"), QStringLiteral("--dest"),
                 QStringLiteral("org.freedesktop.secrets"), QStringLiteral("--object-path"),
                 QStringLiteral("/org/freedesktop/secrets"), QStringLiteral("--method"),
                 QStringLiteral("org.freedesktop.Secret.Service.Lock"),
                 QStringLiteral("[objectpath '/org/freedesktop/secrets/aliases/default']")});
    return gdbus.waitForFinished(30000) && gdbus.exitStatus() == QProcess::NormalExit &&
           gdbus.exitCode() == 0;
}
