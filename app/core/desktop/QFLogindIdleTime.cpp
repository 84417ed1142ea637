/*
 * Reads the idle state of a logind session over the system bus and turns it into nanoseconds. The
 * start of the idle time is asked for only when the session says it is idle, and a failed read of
 * either property ends without a figure.
 */
#include "app/core/desktop/QFLogindIdleTime.h"

#include <QDBusConnection>
#include <QDBusInterface>
#include <QDBusReply>
#include <QDBusVariant>
#include <QDateTime>

namespace {

std::optional<QVariant> sessionProperty(const QString& name) {
    QDBusInterface properties(QStringLiteral("org.freedesktop.login1"),
                              QStringLiteral("/org/freedesktop/login1/session/auto"),
                              QStringLiteral("org.freedesktop.DBus.Properties"),
                              QDBusConnection::systemBus());
    if (!properties.isValid()) {
        return std::nullopt;
    }
    // "Get" wraps the property in a D-Bus variant, which is why the reply is unwrapped once more
    // before it is returned.
    const QDBusReply<QDBusVariant> reply = properties.call(
        QStringLiteral("Get"), QStringLiteral("org.freedesktop.login1.Session"), name);
    if (!reply.isValid()) {
        return std::nullopt;
    }
    return reply.value().variant();
}

} // namespace

std::optional<qint64> QFLogindIdleTime::idleNanoseconds() {
    const std::optional<QVariant> idle = sessionProperty(QStringLiteral("IdleHint"));
    if (!idle) {
        return std::nullopt;
    }
    if (!idle->toBool()) {
        return 0;
    }
    const std::optional<QVariant> since = sessionProperty(QStringLiteral("IdleSinceHint"));
    if (!since) {
        return std::nullopt;
    }
    // IdleSinceHint is the wall-clock time, in microseconds, at which the session became idle.
    const qint64 idleMicroseconds =
        QDateTime::currentMSecsSinceEpoch() * 1000 - since->toLongLong();
    // A wall clock that was set back can put the start in the future; that gives 0 and not a
    // negative time. A start 2,500,000 microseconds ago gives 2,500,000,000 nanoseconds.
    return idleMicroseconds > 0 ? idleMicroseconds * 1000 : 0;
}
