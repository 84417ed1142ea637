/** @brief What a link loses when it is taken down, kept and put back when it comes up again. */
#include "framework/platform/netlink/linkstate/QFLinkConfiguration.h"

#include "framework/platform/netlink/QFLinkTable.h"

#include <QFile>

namespace {

QString keepAddressesSetting(const QString& name) {
    return QStringLiteral("/proc/sys/net/ipv6/conf/%1/keep_addr_on_down").arg(name);
}

std::optional<QByteArray> readSetting(const QString& path) {
    QFile file(path);
    // A link without IPv6 has no such file, so a failed open reads as "no setting" and not as an
    // error.
    if (!file.open(QIODevice::ReadOnly)) {
        return std::nullopt;
    }
    // The newline is cut off here and `writeSetting` adds one again, so a kept value goes back as
    // it was read.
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
    kept.name = name;
    kept.index = link.value().index;
    // Must come before the link goes down, while its routes are still there to dump; a failure
    // here returns with nothing changed yet.
    QFResult<QFLinkRoutingSnapshot> routing = QFLinkRoutingSnapshot::take(kept.index);
    if (!routing) {
        return routing.error();
    }
    kept.routing = std::move(routing).value();
    const QString setting = keepAddressesSetting(name);
    kept.keepAddressesOnDown = readSetting(setting);
    if (kept.keepAddressesOnDown && !writeSetting(setting, "1")) {
        // The setting was not changed, so neither the rollback below nor `bringUp` has anything to
        // set back.
        kept.keepAddressesOnDown.reset();
    }
    if (const QFStatus down = QFLinkTable::setUp(name, false); down.failed()) {
        // The link stays as it was, so no `bringUp` will follow to undo the setting.
        if (kept.keepAddressesOnDown) {
            (void)writeSetting(setting, *kept.keepAddressesOnDown);
        }
        return down.error();
    }
    return kept;
}

QFStatus QFLinkConfiguration::bringUp(const QString& name, const std::optional<Kept>& kept) {
    const QFStatus up = QFLinkTable::setUp(name, true);
    // Done even when the link failed to come up; `up` still reports that failure.
    if (kept && kept->keepAddressesOnDown) {
        (void)writeSetting(keepAddressesSetting(name), *kept->keepAddressesOnDown);
    }
    return up;
}

QList<QFError> QFLinkConfiguration::putBack(const QList<Kept>& kept) {
    QList<QFLinkRoutingSnapshot> lost;
    for (const Kept& link : kept) {
        const QFResult<QFLinkRecord> now = QFLinkTable::link(link.name);
        // A link kept with index 7 whose name now belongs to index 9 is skipped.
        if (now && now.value().index == link.index && now.value().up) {
            lost.append(link.routing);
        }
    }
    // One call for all links: a multipath route over two of them was kept by both, and `restore`
    // sends such identical requests once.
    return QFLinkRoutingSnapshot::restore(lost);
}
