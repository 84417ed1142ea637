/*
 * Walks an absolute path from "/" down to its last component and answers false at the first step
 * that lstat cannot read, that is neither a regular file nor a folder, that root does not own, or
 * that somebody else may write.
 */
#include "helper/system/QFRootOnlyPath.h"

#include <QFile>
#include <QStringList>

#include <sys/stat.h>

bool QFRootOnlyPath::isRootOnly(const QString& path, StickyFolders sticky) {
    if (!path.startsWith(QLatin1Char('/'))) {
        return false;
    }
    QString step = QStringLiteral("/");
    const QStringList components = path.split(QLatin1Char('/'), Qt::SkipEmptyParts);
    // Index -1 stands for "/" itself, so "/a/b" is checked as "/", "/a" and "/a/b".
    for (qsizetype index = -1; index < components.size(); ++index) {
        if (index >= 0) {
            step += (index > 0 ? QStringLiteral("/") : QString()) + components.at(index);
        }
        struct stat status = {};
        if (::lstat(QFile::encodeName(step).constData(), &status) != 0 || status.st_uid != 0 ||
            !(S_ISREG(status.st_mode) || S_ISDIR(status.st_mode))) {
            return false;
        }
        // The last component gets no exemption: a sticky, world-writable /tmp passes as a step
        // towards /tmp/x but fails when it is the path asked about.
        const bool stickyFolder = sticky == StickyFolders::Allowed && S_ISDIR(status.st_mode) &&
                                  (status.st_mode & S_ISVTX) != 0 && index + 1 < components.size();
        if (!stickyFolder && ((status.st_gid != 0 && (status.st_mode & S_IWGRP) != 0) ||
                              (status.st_mode & S_IWOTH) != 0)) {
            return false;
        }
    }
    return true;
}
