/*
 * Carries out small system tasks: it runs programs, checks interface names and kernel modules,
 * sets file attributes and makes temporary folders. runTaskAndReturnOutput builds on runTask, and
 * existingNetworkInterface on validNetworkInterface. Attribute changes go from
 * recursivelySetAttributes into applyTree, which walks down the tree by open descriptors and hands
 * each item to applyAttributes. The options are the only state; they are fixed at construction, so
 * no call depends on an earlier one.
 */
#include "helper/system/QFHelperUtilities.h"

#include "framework/core/QFFileDescriptor.h"
#include "framework/core/QFLog.h"
#include "framework/core/QFTemporaryFolder.h"
#include "framework/platform/files/QFFolderEntries.h"
#include "framework/platform/netlink/QFLinkTable.h"
#include "framework/platform/process/QFPlatform.h"

#include <QByteArray>
#include <QFile>
#include <QFileInfo>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>

namespace {

const QString kSubsystem = QStringLiteral("helper");
constexpr qsizetype kInterfaceNameLimit = 15; // IFNAMSIZ less the terminating zero

// The descriptor may be opened with O_PATH, on which fchown and fchmod fail; hence the empty-path
// form of fchownat and the chmod through /proc. An owner or group that is not wanted is passed as
// -1, which leaves it unchanged.
void applyAttributes(int fd, bool isSymbolicLink, const QFHelperUtilities::FileAttributes& wanted) {
    // Ownership first: a change of owner clears set-user-ID bits that the mode may then set.
    // Failures are not answered: the caller sets what it can (a line says which failed).
    if ((wanted.ownerAccountID || wanted.groupOwnerAccountID) &&
        ::fchownat(fd, "", wanted.ownerAccountID.value_or(static_cast<uid_t>(-1)),
                   wanted.groupOwnerAccountID.value_or(static_cast<gid_t>(-1)),
                   AT_EMPTY_PATH) != 0) {
        // Kept at once, because reading the link for the message makes system calls that may
        // overwrite errno.
        const int error = errno;
        const QString item = QFile::symLinkTarget(QStringLiteral("/proc/self/fd/%1").arg(fd));
        QFLog::warning(
            kSubsystem,
            QFError::fromErrno(error, QStringLiteral("set the owner of ") + item).message);
    }
    // Linux does not use the mode of a symbolic link, so a link gets only the owner.
    if (wanted.permissions && !isSymbolicLink) {
        // The descriptor's own link in /proc names exactly the item that was opened, whatever
        // happens to its path meanwhile.
        const QByteArray self = "/proc/self/fd/" + QByteArray::number(fd);
        ::chmod(self.constData(), *wanted.permissions);
    }
}

/// Applies the attributes to `name` in the folder `parent` and, for a folder, to everything in
/// it. Every item is opened without following a link.
void applyTree(int parent, const char* name, const QFHelperUtilities::FileAttributes& wanted) {
    QFFileDescriptor folder(
        ::openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    // The open fails for a file or a link just as for a missing name, so the second open sorts
    // them out. O_PATH with O_NOFOLLOW opens a link itself, and does not wait on a pipe or start a
    // device.
    if (!folder.isValid()) {
        QFFileDescriptor item(::openat(parent, name, O_PATH | O_NOFOLLOW | O_CLOEXEC));
        struct stat status {};
        if (item.isValid() && ::fstat(item.get(), &status) == 0) {
            applyAttributes(item.get(), S_ISLNK(status.st_mode), wanted);
        }
        return;
    }
    applyAttributes(folder.get(), false, wanted);
    const QFResult<QList<QByteArray>> children = QFFolderEntries::namesInFolder(folder.get());
    if (!children) {
        return;
    }
    // Each child is opened relative to this descriptor, so renaming a folder higher up cannot lead
    // the walk elsewhere. One descriptor stays open for each level.
    for (const QByteArray& child : children.value()) {
        applyTree(folder.get(), child.constData(), wanted);
    }
}

} // namespace

QFHelperUtilities::QFHelperUtilities() : QFHelperUtilities(Options{}) {}

QFHelperUtilities::QFHelperUtilities(Options options) : m_options(std::move(options)) {}

int QFHelperUtilities::runTask(const QString& program, const QStringList& withArguments,
                               QStringList* output) {
    const QFResult<QFPlatform::ProgramRun> run = QFPlatform::runProgram(program, withArguments);
    if (!run) {
        QFLog::warning(kSubsystem, run.error().message);
        return -1;
    }
    // When the output could not be read, the caller's list stays as it was, while the exit status
    // is still returned.
    if (output && !run.value().outputReadFailed) {
        *output = QString::fromUtf8(run.value().output).split(QLatin1Char('\n'));
    }
    return run.value().status;
}

std::optional<QStringList>
QFHelperUtilities::runTaskAndReturnOutput(const QString& program,
                                          const QStringList& withArguments) {
    QStringList lines;
    // A program that printed nothing still gives one empty line, because splitting an empty string
    // yields one part. An empty list therefore means that the output could not be read.
    if (runTask(program, withArguments, &lines) == -1 && lines.isEmpty()) {
        return std::nullopt;
    }
    return lines;
}

QString QFHelperUtilities::operatingSystemVersion() {
    return QFPlatform::operatingSystemVersion();
}

bool QFHelperUtilities::isOperatingSystemAtLeastVersion(const QString& version) {
    return QFPlatform::isOperatingSystemAtLeastVersion(version);
}

void QFHelperUtilities::flushDNS() {
    (void)QFResolverBackend::flushCaches(m_options.resolver);
}

bool QFHelperUtilities::isKextLoaded(const QString& identifier) const {
    // The identifier becomes one path component. An empty one or "." would name the modules folder
    // itself and count as loaded; a slash or ".." would lead out of it.
    if (identifier.isEmpty() || identifier.contains(QLatin1Char('/')) ||
        identifier == QStringLiteral(".") || identifier == QStringLiteral("..")) {
        return false;
    }
    // sysfs spells every module name with underscores.
    QString module = identifier;
    module.replace(QLatin1Char('-'), QLatin1Char('_'));
    return QFileInfo(m_options.kernelModulesFolder + QLatin1Char('/') + module).isDir();
}

bool QFHelperUtilities::validNetworkInterface(const QString& name) {
    if (name.isEmpty() || name.size() > kInterfaceNameLimit) {
        return false;
    }
    // For "eth0" the count stops at 3 and the rest, "0", is all digits, so the name passes. "lo"
    // has no digits, "0eth" no leading letters, and "eth0a" fails in the loop below.
    qsizetype letters = 0;
    while (letters < name.size() && name[letters] >= u'a' && name[letters] <= u'z') {
        ++letters;
    }
    if (letters == 0 || letters == name.size()) {
        return false;
    }
    for (qsizetype i = letters; i < name.size(); ++i) {
        if (name[i] < u'0' || name[i] > u'9') {
            return false;
        }
    }
    return true;
}

bool QFHelperUtilities::existingNetworkInterface(const QString& name) {
    // The form is checked first, so only a well-formed name is looked up. Kernel interface indexes
    // start at 1.
    return validNetworkInterface(name) && QFLinkTable::indexOfName(name) > 0;
}

void QFHelperUtilities::recursivelySetAttributes(const FileAttributes& attributes,
                                                 const QString& path) {
    if (path.isEmpty()) {
        return;
    }
    // AT_FDCWD resolves a relative path from the working directory. The encoded name is a
    // temporary that lives until applyTree returns.
    applyTree(AT_FDCWD, QFile::encodeName(path).constData(), attributes);
}

std::optional<QString> QFHelperUtilities::getTemporaryDirectory(const QString& nameTemplate) const {
    QFResult<QString> folder = QFMakeTemporaryFolder(m_options.temporaryFolder, nameTemplate);
    if (!folder) {
        QFLog::warning(kSubsystem, folder.error().message);
        return std::nullopt;
    }
    return std::move(folder).value();
}

QStringList QFHelperUtilities::simpleGrep(const QString& text, const QStringList& withData) {
    QStringList matching;
    for (const QString& line : withData) {
        // An empty text is contained in every line, so it returns them all.
        if (line.contains(text)) {
            matching.append(line);
        }
    }
    return matching;
}
