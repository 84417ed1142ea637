/*
 * Answers from dpkg's records on disk whether a path belongs to a package and whether its bytes
 * are still those that were packed. Both checks strip the paths table's root from the path, then
 * look for a matching line in a text file read under a size limit. They lean opposite ways on
 * trouble: an ownership list that exists but cannot be read counts as a yes, while a digest check
 * without its record or file ends in an error.
 */
#include "framework/platform/package/QFDebianPackage.h"

#include "framework/core/QFLog.h"
#include "framework/core/QFPaths.h"
#include "framework/platform/files/QFRegularFileReader.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStringList>

#include <algorithm>
#include <cerrno>

namespace {

const QString kSubsystem = QStringLiteral("package");
// A package's list holds one line a file and folder: ours a few hundred bytes.
constexpr qint64 kMaxListSize = qint64{4} * 1024 * 1024;
// The largest file whose digest is checked (a program of another package).
constexpr qint64 kMaxFileSize = qint64{256} * 1024 * 1024;

QString listPath() {
    return QFPaths::rooted(QStringLiteral("/var/lib/dpkg/info/%1.list")
                               .arg(QString::fromLatin1(QFDebianPackage::kName)));
}

/// The digests of `package`: "<package>.md5sums", or "<package>:<architecture>.md5sums" for a
/// package installed for several architectures at once.
QString digestsPath(const QString& package) {
    const QString folder = QFPaths::rooted(QStringLiteral("/var/lib/dpkg/info"));
    const QString plain = folder + QLatin1Char('/') + package + QStringLiteral(".md5sums");
    if (QFileInfo::exists(plain)) {
        return plain;
    }
    // A name such as libfoo:amd64.md5sums is looked for here. With no match or several, the plain
    // path is returned although it was just found missing, so the read in `vouchesFor` fails and
    // the package is reported as not installed.
    const QStringList qualified =
        QDir(folder).entryList({package + QStringLiteral(":*.md5sums")}, QDir::Files);
    return qualified.size() == 1 ? folder + QLatin1Char('/') + qualified.first() : plain;
}

QFError packageError(const QString& message) {
    return QFError{QStringLiteral("package"), 0, message};
}

/// `path` as dpkg names it: outside the paths table's root.
QString unrooted(const QString& path) {
    const QString root = QFPaths::root();
    // With the root /tmp/r, /tmp/r/usr/bin/x becomes /usr/bin/x. The slash in the test leaves
    // /tmp/r2/x whole, which only starts with the same letters.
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
    // Whole lines are compared, so the entry of a folder does not claim the files below it.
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
    // The search stops at the first yes, so a list that cannot be read makes the helper count as
    // owned.
    return std::any_of(files.begin(), files.end(), ownsFile);
}

QFStatus QFDebianPackage::vouchesFor(const QString& package, const QString& path) {
    const QString digests = digestsPath(package);
    const QFResult<QByteArray> lines = QFRegularFileReader::readRegularFile(digests, kMaxListSize);
    if (!lines) {
        return packageError(QStringLiteral("the package %1 is not installed (%2)")
                                .arg(package, lines.error().message));
    }
    // "<32 hexadecimal digits>  <path without its leading slash>", one file a line.
    const QByteArray name = QFile::encodeName(unrooted(path)).mid(1);
    QByteArray recorded;
    for (const QByteArray& line : lines.value().split('\n')) {
        // The length test fixes where the name starts: for usr/bin/foo (11 bytes) only a line of
        // 45 bytes fits, so the 49-byte line of opt/usr/bin/foo, which ends the same way, is
        // passed over.
        if (line.size() == 34 + name.size() && line.endsWith(name) && line.mid(32, 2) == "  ") {
            recorded = line.left(32);
        }
    }
    if (recorded.isEmpty()) {
        return packageError(QStringLiteral("the package %1 has no file %2").arg(package, path));
    }
    const QFResult<QByteArray> bytes = QFRegularFileReader::readRegularFile(path, kMaxFileSize);
    if (!bytes) {
        return bytes.error();
    }
    if (QCryptographicHash::hash(bytes.value(), QCryptographicHash::Md5).toHex() != recorded) {
        return packageError(
            QStringLiteral("%1 is not the file the package %2 laid down: it was changed since")
                .arg(path, package));
    }
    return {};
}
