#include "framework/platform/package/QFDebianPackage.h"

#include "framework/core/QFLog.h"
#include "framework/core/QFPaths.h"
#include "framework/platform/files/QFRegularFileReader.h"

#include <QFile>
#include <QStringList>

#include <algorithm>
#include <cerrno>

namespace {

const QString kSubsystem = QStringLiteral("package");
// A package's list holds one line a file and folder: ours a few hundred bytes.
constexpr qint64 kMaxListSize = qint64{4} * 1024 * 1024;

QString listPath() {
    return QFPaths::rooted(QStringLiteral("/var/lib/dpkg/info/%1.list")
                               .arg(QString::fromLatin1(QFDebianPackage::kName)));
}

/// `path` as dpkg names it: outside the paths table's root.
QString unrooted(const QString& path) {
    const QString root = QFPaths::root();
    return !root.isEmpty() && path.startsWith(root + QLatin1Char('/')) ? path.mid(root.size())
                                                                       : path;
}

} // namespace

bool QFDebianPackage::ownsFile(const QString& path) {
    const QString list = listPath();
    const QFResult<QByteArray> text = QFRegularFileReader::readRegularFile(list, kMaxListSize);
    if (!text && text.error().domain == QStringLiteral("posix") && text.error().code == ENOENT) {
        return false;
    }
    if (!text) {
        QFLog::warning(kSubsystem, QStringLiteral("%1: %2; taking %3 for the package's")
                                       .arg(list, text.error().message, path));
        return true;
    }
    const QByteArray wanted = QFile::encodeName(unrooted(path));
    for (const QByteArray& line : text.value().split('\n')) {
        if (line == wanted) {
            return true;
        }
    }
    return false;
}

QStringList QFDebianPackage::helperFiles() {
    const QString program = QFPaths::path(QFPaths::Key::HelperProgram);
    return {program, program + QStringLiteral(".sig"),
            QFPaths::path(QFPaths::Key::HelperSocketUnit),
            QFPaths::path(QFPaths::Key::HelperServiceUnit)};
}

bool QFDebianPackage::ownsHelper() {
    const QStringList files = helperFiles();
    return std::any_of(files.begin(), files.end(), ownsFile);
}
