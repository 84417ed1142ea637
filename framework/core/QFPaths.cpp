#include "framework/core/QFPaths.h"

#include <QDir>

namespace {

QString unrootedPath(QFPaths::Key key) {
    const QString label = QString::fromLatin1(QFPaths::kHelperLabel);
    switch (key) {
    case QFPaths::Key::HelperSocket:
        return QStringLiteral("/run/") + label + QStringLiteral(".socket");
    case QFPaths::Key::HelperProgram:
        return QStringLiteral("/usr/local/libexec/") + label;
    case QFPaths::Key::HelperSocketUnit:
        return QStringLiteral("/etc/systemd/system/") + label + QStringLiteral(".socket");
    case QFPaths::Key::HelperServiceUnit:
        return QStringLiteral("/etc/systemd/system/") + label + QStringLiteral(".service");
    case QFPaths::Key::HelperFilesFolder:
        return QStringLiteral("/usr/local/share/ostrelle-pathmoor");
    case QFPaths::Key::HelperStateFolder:
        return QStringLiteral("/var/lib/") + label;
    case QFPaths::Key::HelperRuntimeFolder:
        return QStringLiteral("/run/") + label;
    }
    return {};
}

} // namespace

QString QFPaths::root() {
    QString value = qEnvironmentVariable(kRootVariable);
    while (value.size() > 1 && value.endsWith(QLatin1Char('/'))) {
        value.chop(1);
    }
    return value == QStringLiteral("/") ? QString() : value;
}

QString QFPaths::rooted(const QString& absolutePath) {
    const QString prefix = root();
    if (prefix.isEmpty() || !absolutePath.startsWith(QLatin1Char('/'))) {
        return absolutePath;
    }
    return QDir::cleanPath(prefix + absolutePath);
}

QString QFPaths::path(Key key) {
    return rooted(unrootedPath(key));
}
