/** @brief An interface's IPv6 automatic configuration: router advertisements and SLAAC. */
#include "framework/platform/netlink/QFIPv6Autoconfiguration.h"

#include "framework/core/QFFileDescriptor.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace {

// A kernel interface, not a file of ours: it stays outside the paths table's root.
QByteArray settingPath(const QString& interface, const char* name) {
    return QByteArrayLiteral("/proc/sys/net/ipv6/conf/") + interface.toLatin1() + '/' + name;
}

// The name becomes one path component, so a slash or a dot entry would lead to another directory.
// A VLAN name such as "eth0.100" passes, since only the exact names "." and ".." are refused.
bool isSafeName(const QString& interface) {
    return !interface.isEmpty() && !interface.contains(QLatin1Char('/')) &&
           interface != QStringLiteral(".") && interface != QStringLiteral("..");
}

// Opens without O_CREAT, so an interface that does not exist, or has no IPv6 settings, comes back
// as the open error.
QFStatus write(const QString& interface, const char* name, int value) {
    const QByteArray path = settingPath(interface, name);
    QFFileDescriptor fd(::open(path.constData(), O_WRONLY | O_CLOEXEC));
    if (!fd.isValid()) {
        return QFError::fromErrno(errno, QStringLiteral("open ") + QString::fromLatin1(path));
    }
    const QByteArray text = QByteArray::number(value) + '\n';
    if (::write(fd.get(), text.constData(), static_cast<size_t>(text.size())) != text.size()) {
        return QFError::fromErrno(errno, QStringLiteral("write ") + QString::fromLatin1(path));
    }
    return {};
}

} // namespace

// accept_ra goes first and its failure ends the call, leaving autoconf untouched. If only the
// second write fails, accept_ra keeps its new value: nothing is rolled back, and the error is the
// caller's sign that the pair may be mixed.
QFStatus QFIPv6Autoconfiguration::set(const QString& interface, bool enabled) {
    if (!isSafeName(interface)) {
        return QFError::fromErrno(EINVAL, QStringLiteral("IPv6 settings of ") + interface);
    }
    if (const QFStatus status = write(interface, "accept_ra", enabled ? 2 : 0); status.failed()) {
        return status;
    }
    return write(interface, "autoconf", enabled ? 1 : 0);
}
