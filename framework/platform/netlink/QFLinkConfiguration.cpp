/** @brief What a link loses when it is taken down, kept and put back when it comes up again. */
#include "framework/platform/netlink/QFLinkConfiguration.h"

#include "framework/platform/netlink/QFLinkTable.h"

#include <QFile>

#include <sys/socket.h>

#include <cerrno>

namespace {

QString keepAddressesSetting(const QString& name) {
    return QStringLiteral("/proc/sys/net/ipv6/conf/%1/keep_addr_on_down").arg(name);
}

// Gives nothing when the file cannot be opened, which callers take as "no such setting". The
// newline is trimmed off because writeSetting appends one itself.
std::optional<QByteArray> readSetting(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        return std::nullopt;
    }
    return file.readAll().trimmed();
}

bool writeSetting(const QString& path, const QByteArray& value) {
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(value + '\n') == value.size() + 1;
}

} // namespace

QFResult<QFLinkConfiguration::Kept> QFLinkConfiguration::takeDown(const QString& name) {
    const QFResult<QFLinkRecord> link = QFLinkTable::link(name);
    if (!link) {
        return link.error();
    }
    Kept kept;
    kept.index = link.value().index;
    // Both families are read before the link is touched, since its routes are gone from the
    // kernel's tables once it is down.
    for (const int family : {AF_INET, AF_INET6}) {
        const QFResult<QList<QFKernelRoute>> routes = QFKernelRoutes::dump(family);
        if (!routes) {
            return routes.error(); // not taken down: it could not come back whole
        }
        for (const QFKernelRoute& route : routes.value()) {
            if (route.interfaceIndex == kept.index && !route.cloned) {
                kept.routes.append(route);
            }
        }
    }
    const QString setting = keepAddressesSetting(name);
    // The old value is read before "1" overwrites it, so that bringUp can restore it.
    kept.keepAddressesOnDown = readSetting(setting);
    if (kept.keepAddressesOnDown && !writeSetting(setting, "1")) {
        // Nothing was changed, so nothing may be restored later: an empty optional makes bringUp
        // leave the setting alone.
        kept.keepAddressesOnDown.reset();
    }
    if (const QFStatus down = QFLinkTable::setUp(name, false); down.failed()) {
        // On failure the caller gets no Kept, so the setting has to be put back here.
        if (kept.keepAddressesOnDown) {
            (void)writeSetting(setting, *kept.keepAddressesOnDown);
        }
        return down.error();
    }
    return kept;
}

QFStatus QFLinkConfiguration::bringUp(const QString& name, const std::optional<Kept>& kept) {
    // The result is held rather than returned at once, so that the setting is restored even when
    // the link did not come up.
    const QFStatus up = QFLinkTable::setUp(name, true);
    if (!kept) {
        return up;
    }
    if (kept->keepAddressesOnDown) {
        (void)writeSetting(keepAddressesSetting(name), *kept->keepAddressesOnDown);
    }
    if (up.failed() || QFLinkTable::indexOfName(name) != kept->index) {
        return up; // another link of that name now: what was kept is not its
    }
    QFStatus first;
    for (const QFKernelRoute& route : kept->routes) {
        const QFStatus added = QFKernelRoutes::add(route);
        // One failed route does not stop the rest. If the second of three fails, the third is
        // still tried and the second's error is returned.
        if (added.failed() && added.error().code != EEXIST && first.ok()) {
            first = added;
        }
    }
    return first;
}
