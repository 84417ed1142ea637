#include "app/core/desktop/ApplicationAccessibilityBus.h"

#include "app/core/desktop/UserBusAddress.h"
#include "framework/core/QFLog.h"
#include "framework/platform/process/QFStartGroup.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusReply>

namespace {

const QString kSubsystem = QStringLiteral("app.bus");
const QString kRegistryService = QStringLiteral("org.a11y.Bus");
// The name under which Qt's bridge opens its bus.
const QString kConnectionName = QStringLiteral("a11y");
// A registry that does not answer in this time leaves the application without accessibility.
constexpr int kRegistryTimeoutMilliseconds = 5000;

/// The registry's address for the accessibility bus; empty when there is none or no answer.
QString registryAddress() {
    QDBusConnection session = QDBusConnection::sessionBus();
    if (!session.isConnected() || session.interface() == nullptr ||
        !session.interface()->isServiceRegistered(kRegistryService).value()) {
        return {};
    }
    const QDBusReply<QString> reply = session.call(
        QDBusMessage::createMethodCall(kRegistryService, QStringLiteral("/org/a11y/bus"),
                                       kRegistryService, QStringLiteral("GetAddress")),
        QDBus::Block, kRegistryTimeoutMilliseconds);
    return reply.isValid() ? reply.value() : QString();
}

} // namespace

void ApplicationAccessibilityBus::claim() {
    if (!QFStartGroup::isSecureStart()) {
        return;
    }
    QString address = registryAddress();
    if (!address.isEmpty() && !UserBusAddress::isUsersOwn(address)) {
        QFLog::warning(kSubsystem, QStringLiteral("not using the accessibility bus address %1: "
                                                  "not a socket of the user's own")
                                       .arg(address));
        address.clear();
    }
    // An empty address opens nothing and still takes the name.
    (void)QDBusConnection::connectToBus(address, kConnectionName);
}
