/** @brief The TUN and TAP descriptors a process holds open, and the devices they are attached to.
 */
#include "framework/platform/netlink/QFTunDescriptors.h"

#include <QDir>
#include <QFile>

#include <sys/stat.h>
#include <sys/sysmacros.h>

namespace {

/// The tunnel driver's device number: that of /dev/net/tun, else the one the kernel assigns it
/// (misc device 200).
dev_t tunnelDriver() {
    struct stat status = {};
    if (::stat("/dev/net/tun", &status) == 0 && S_ISCHR(status.st_mode)) {
        return status.st_rdev;
    }
    return makedev(10, 200);
}

} // namespace

QList<QFTunDescriptors::Held> QFTunDescriptors::ofProcess(pid_t pid) {
    QList<Held> held;
    const dev_t driver = tunnelDriver();
    const QString base = QStringLiteral("/proc/%1").arg(pid);
    for (const QString& entry : QDir(base + QStringLiteral("/fd")).entryList(QDir::System)) {
        bool number = false;
        const int descriptor = entry.toInt(&number);
        struct stat status = {};
        // stat follows the descriptor's link to the open file itself, even when its node was
        // removed since.
        if (!number ||
            ::stat(QFile::encodeName(base + QStringLiteral("/fd/") + entry).constData(), &status) !=
                0 ||
            !S_ISCHR(status.st_mode) || status.st_rdev != driver) {
            continue;
        }
        Held descriptorHeld;
        descriptorHeld.descriptor = descriptor;
        QFile info(base + QStringLiteral("/fdinfo/") + entry);
        if (info.open(QIODevice::ReadOnly)) {
            for (const QByteArray& line : info.readAll().split('\n')) {
                if (line.startsWith("iff:")) {
                    descriptorHeld.device = QString::fromUtf8(line.mid(4)).trimmed();
                }
            }
        }
        held.append(descriptorHeld);
    }
    return held;
}

QStringList QFTunDescriptors::devicesOfProcess(pid_t pid) {
    QStringList devices;
    for (const Held& held : ofProcess(pid)) {
        if (!held.device.isEmpty()) {
            devices.append(held.device);
        }
    }
    return devices;
}
