/*
 * Redirects the paths table to a temporary folder through an environment variable, and can place
 * the code signing anchor where that table expects it.
 */
#include "tests/support/system/TemporaryRoot.h"

#include "framework/core/QFPaths.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

// The old value is read before the body overwrites it. The flag tells a variable that was unset
// from one set to an empty text, which the saved bytes alone cannot.
TemporaryRoot::TemporaryRoot()
    : m_previous(qgetenv(QFPaths::kRootVariable)),
      m_hadPrevious(qEnvironmentVariableIsSet(QFPaths::kRootVariable)) {
    qputenv(QFPaths::kRootVariable, m_folder.path().toLocal8Bit());
}

TemporaryRoot::~TemporaryRoot() {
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
    // QFile::copy refuses to replace an existing file, so an earlier anchor has to go first.
    QFile::remove(anchor);
    return QFile::copy(QString::fromLatin1(PATHMOOR_CODESIGN_ANCHOR), anchor) &&
           QFile::setPermissions(anchor, QFile::ReadOwner | QFile::WriteOwner | QFile::ReadGroup |
                                             QFile::ReadOther);
}
