/*
 * Redirects the paths table to a temporary folder through an environment variable, then fills that
 * folder with the files a test asks for. The install methods and the package list get their
 * locations from QFPaths, so they depend on the variable still being set. The destructor puts the
 * variable back before the folder member is removed.
 */
#include "tests/support/system/files/TemporaryRoot.h"

#include "framework/core/QFPaths.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <sys/stat.h>

TemporaryRoot::TemporaryRoot()
    : m_previous(qgetenv(QFPaths::kRootVariable)),
      m_hadPrevious(qEnvironmentVariableIsSet(QFPaths::kRootVariable)) {
    qputenv(QFPaths::kRootVariable, m_folder.path().toLocal8Bit());
}

TemporaryRoot::~TemporaryRoot() {
    // qgetenv gives an empty array for an unset variable and an empty one alike, so the flag
    // decides between restoring and unsetting.
    if (m_hadPrevious) {
        qputenv(QFPaths::kRootVariable, m_previous);
    } else {
        qunsetenv(QFPaths::kRootVariable);
    }
}

QString TemporaryRoot::file(const QString& relative) const {
    return m_folder.filePath(relative);
}

bool TemporaryRoot::installDevelopmentAnchor() const {
    const QString anchor = QFPaths::path(QFPaths::Key::CodeSigningAnchor);
    QDir().mkpath(QFileInfo(anchor).absolutePath());
    // QFile::copy refuses to overwrite, so an anchor from an earlier call has to go first.
    QFile::remove(anchor);
    return QFile::copy(QString::fromLatin1(PATHMOOR_CODESIGN_ANCHOR), anchor) &&
           QFile::setPermissions(anchor, QFile::ReadOwner | QFile::WriteOwner | QFile::ReadGroup |
                                             QFile::ReadOther);
}

bool TemporaryRoot::installHelperFiles(mode_t fileMode) const {
    const QString settings = QFPaths::path(QFPaths::Key::SecureGlobalSettingsFile);
    const QString folder = QFileInfo(settings).absolutePath();
    QDir().mkpath(folder);
    QFile file(settings);
    if (::chmod(QFile::encodeName(folder).constData(), 0755) != 0 ||
        !file.open(QIODevice::WriteOnly) ||
        file.write("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                   "<plist version=\"1.0\"><dict/></plist>\n") < 0) {
        return false;
    }
    file.close();
    // The mode open gives a new file depends on the umask, hence the explicit one.
    return ::chmod(QFile::encodeName(settings).constData(), fileMode) == 0;
}

bool TemporaryRoot::listAsThePackages(const QStringList& files) const {
    const QString list =
        QFPaths::rooted(QStringLiteral("/var/lib/dpkg/info/ravelock-pathmoor.list"));
    QDir().mkpath(QFileInfo(list).absolutePath());
    QFile file(list);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) || file.write("/.\n") < 0) {
        return false;
    }
    for (const QString& path : files) {
        // With a root of /tmp/r, the file /tmp/r/usr/bin/a is listed as /usr/bin/a; each path must
        // therefore start with the root.
        if (file.write(path.mid(m_folder.path().size()).toUtf8() + '\n') < 0) {
            return false;
        }
    }
    return true;
}
