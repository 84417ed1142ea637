/*
 * Holds back the machine's sleep through logind until the application has finished its own work.
 * `start` subscribes to the sleep signal and takes the first inhibitor; from then on
 * `prepareForSleep` turns each signal into `willSleep` or `didWake`. An inhibitor serves one
 * sleep: it ends in `releaseInhibitor`, and waking takes the next one.
 */
#include "app/core/desktop/QFSleepWatcher.h"

#include "framework/core/QFLog.h"

#include <QDBusMessage>
#include <QDBusReply>
#include <QDBusUnixFileDescriptor>

#include <fcntl.h>

namespace {

const QString kSubsystem = QStringLiteral("sleep");
const QString kService = QStringLiteral("org.freedesktop.login1");
const QString kPath = QStringLiteral("/org/freedesktop/login1");
const QString kInterface = QStringLiteral("org.freedesktop.login1.Manager");

} // namespace

QFSleepWatcher::QFSleepWatcher(QDBusConnection bus) : m_bus(std::move(bus)) {}

QFSleepWatcher::~QFSleepWatcher() = default;

bool QFSleepWatcher::start() {
    if (!m_bus.connect(kService, kPath, kInterface, QStringLiteral("PrepareForSleep"), this,
                       SLOT(prepareForSleep(bool)))) {
        QFLog::error(
            kSubsystem,
            QStringLiteral("subscribe to PrepareForSleep: %1").arg(m_bus.lastError().message()));
        return false;
    }
    return takeInhibitor();
}

bool QFSleepWatcher::takeInhibitor() {
    QDBusMessage inhibit =
        QDBusMessage::createMethodCall(kService, kPath, kInterface, QStringLiteral("Inhibit"));
    // The arguments are what to inhibit, who asks, why, and the mode. "delay" only postpones the
    // sleep, and logind stops waiting after its own time limit; "block" would forbid it.
    inhibit << QStringLiteral("sleep") << QStringLiteral("Ravelock Pathmoor")
            << QStringLiteral("Disconnecting VPN connections") << QStringLiteral("delay");
    const QDBusReply<QDBusUnixFileDescriptor> reply = m_bus.call(inhibit);
    if (!reply.isValid() || !reply.value().isValid()) {
        QFLog::error(kSubsystem,
                     QStringLiteral("take the sleep inhibitor: %1").arg(reply.error().message()));
        return false;
    }
    // The reply's descriptor closes with the reply: keep a duplicate of our own.
    QFFileDescriptor held(::fcntl(reply.value().fileDescriptor(), F_DUPFD_CLOEXEC, 0));
    // Locked only now, so that `releaseInhibitor` on another thread does not wait for the D-Bus
    // call above.
    const std::scoped_lock lock(m_lock);
    m_inhibitor = std::move(held);
    return m_inhibitor.get() >= 0;
}

void QFSleepWatcher::releaseInhibitor() {
    const std::scoped_lock lock(m_lock);
    m_inhibitor.reset();
}

bool QFSleepWatcher::holdsInhibitor() const {
    const std::scoped_lock lock(m_lock);
    return m_inhibitor.get() >= 0;
}

void QFSleepWatcher::prepareForSleep(bool sleeping) {
    if (sleeping) {
        Q_EMIT willSleep();
    } else {
        // Taken before the signal, so that connections brought up by a `didWake` handler are
        // already covered for the next sleep. The signal goes out even if this fails.
        takeInhibitor();
        Q_EMIT didWake();
    }
}
