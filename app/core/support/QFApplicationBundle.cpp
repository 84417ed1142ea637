/*
 * Derives the application's bundle paths from one root and reads its Info.plist. The paths inside
 * the running bundle all go through path(), so setPath() redirects them together; installedPath()
 * comes from the paths table instead and ignores it.
 */
#include "app/core/support/QFApplicationBundle.h"

#include "framework/core/QFPaths.h"
#include "framework/core/propertylists/QFPropertyList.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>

#include <mutex>

namespace {

std::mutex gPathLock; // guards gPath
QString gPath;

} // namespace

QString QFApplicationBundle::path() {
    {
        const std::scoped_lock lock(gPathLock);
        if (!gPath.isEmpty()) {
            return gPath;
        }
    }
    // The program lies in "<bundle>/Contents/MacOS"; a program run from elsewhere (a test's)
    // takes its own folder as the bundle.
    const QString programFolder = QCoreApplication::applicationDirPath();
    static const QString kProgramSubfolder = QStringLiteral("/Contents/MacOS");
    // Drops the 15 characters of the suffix: "/opt/X.app/Contents/MacOS" gives "/opt/X.app", while
    // "/usr/bin" stays as it is.
    return programFolder.endsWith(kProgramSubfolder)
               ? programFolder.chopped(kProgramSubfolder.size())
               : programFolder;
}

void QFApplicationBundle::setPath(const QString& path) {
    const std::scoped_lock lock(gPathLock);
    gPath = path;
}

QString QFApplicationBundle::resourceDirectory() {
    return path() + QStringLiteral("/Contents/Resources");
}

QString QFApplicationBundle::resource(const QString& name) {
    return resourceDirectory() + QLatin1Char('/') + name;
}

QString QFApplicationBundle::infoPath() {
    return path() + QStringLiteral("/Contents/Info.plist");
}

QVariantMap QFApplicationBundle::info() {
    QFile file(infoPath());
    if (!file.open(QIODevice::ReadOnly)) {
        return {};
    }
    const QFResult<QVariant> parsed = QFPropertyList::parse(file.readAll());
    // A file that parses but holds no dictionary at its top level also gives an empty map.
    return parsed.ok() ? parsed.value().toMap() : QVariantMap();
}

QString QFApplicationBundle::infoString(const QString& key) {
    // Reads and parses the whole file on each call; a missing key gives an empty string.
    return info().value(key).toString();
}

QString QFApplicationBundle::installedPath() {
    return QFPaths::path(QFPaths::Key::LocalApplicationsFolder) +
           QStringLiteral("/RavelockPathmoor.app");
}

bool QFApplicationBundle::isInstalled() {
    // cleanPath only tidies the text, such as "//" or a trailing slash; symbolic links are not
    // resolved.
    return QDir::cleanPath(path()) == QDir::cleanPath(installedPath());
}
