/** @brief OpenVPN programs an earlier helper run left running, and what they held. */
#include "helper/system/cleanup/QFLeftoverOpenVPN.h"

#include "framework/core/QFFileDescriptor.h"
#include "framework/core/QFLog.h"
#include "framework/platform/netlink/QFLinkTable.h"
#include "framework/platform/netlink/QFTunDescriptors.h"
#include "framework/platform/process/QFPidDescriptor.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <csignal>
#include <poll.h>
#include <pwd.h>
#include <sys/stat.h>

namespace {

const QString kSubsystem = QStringLiteral("cleanup");
const QString kConnectionPrefix = QStringLiteral("connection.");
const QString kDeleted = QStringLiteral(" (deleted)");

// The kernel adds " (deleted)" to the target of a /proc link once the file or folder is gone, so
// "/tmp/connection.a1 (deleted)" becomes "/tmp/connection.a1" here. A path without the mark comes
// back unchanged.
QString withoutDeletedMark(QString path) {
    if (path.endsWith(kDeleted)) {
        path.chop(kDeleted.size());
    }
    return path;
}

} // namespace

QFLeftoverOpenVPN::QFLeftoverOpenVPN(Options options) : m_options(std::move(options)) {
    for (const QString& program : m_options.programs) {
        // A process record names the real file, so links are resolved before comparing. A program
        // that is not installed resolves to an empty path and is left out; otherwise a process
        // with no known executable would match it.
        const QString resolved = QFileInfo(program).canonicalFilePath();
        if (!resolved.isEmpty()) {
            m_programs.append(resolved);
        }
    }
    // Stays empty when the temporary folder does not exist; then no folder counts as a connection
    // folder and the sweep by account is skipped.
    m_folderParent = QFileInfo(m_options.temporaryFolder.isEmpty() ? QDir::tempPath()
                                                                   : m_options.temporaryFolder)
                         .canonicalFilePath();
}

// Resolves the parent and not the folder itself, so a working folder that has already been deleted
// is still recognised by its name. An empty path has no file name and gives false.
bool QFLeftoverOpenVPN::isConnectionFolder(const QString& folder) const {
    const QFileInfo info(folder);
    return !m_folderParent.isEmpty() && info.fileName().startsWith(kConnectionPrefix) &&
           QFileInfo(info.path()).canonicalFilePath() == m_folderParent;
}

// The program path must match first, then either the account or the working folder. An
// administrator's OpenVPN run as root in /etc/openvpn passes the first test and fails both others,
// so it is left alone.
bool QFLeftoverOpenVPN::isLeftover(const QFProcessRecord& record,
                                   const QString& workingFolder) const {
    // A program replaced on disk since it started still counts ("<path> (deleted)").
    if (!m_programs.contains(withoutDeletedMark(record.executable))) {
        return false;
    }
    return record.userName == m_options.account ||
           isConnectionFolder(withoutDeletedMark(workingFolder));
}

QList<pid_t> QFLeftoverOpenVPN::cleanup() const {
    QList<pid_t> ended;
    QStringList folders;
    if (m_programs.isEmpty()) {
        // Folders can outlast the programs that used them, so the account's are still swept.
        removeConnectionFolders({});
        return ended; // not installed: nothing can run them
    }
    for (const QFProcessRecord& record : QFProcessTable::processes()) {
        const QString workingFolder = withoutDeletedMark(
            QFileInfo(QStringLiteral("/proc/%1/cwd").arg(record.pid)).symLinkTarget());
        if (!isLeftover(record, workingFolder)) {
            continue;
        }
        // Asked while the process still runs: its descriptors close when it dies, and nothing
        // would then tie the devices to it.
        const QStringList devices = QFTunDescriptors::devicesOfProcess(record.pid);
        // Pinned before the signal, so the wait below watches this process and no other.
        const QFFileDescriptor pinned(QFPidDescriptor::open(record.pid));
        if (const QFStatus status = QFProcessTable::signalProcess(record, SIGKILL);
            status.failed()) {
            QFLog::warning(kSubsystem, status.error().message);
            // A process that could not be signalled may still be using its devices, so they are
            // left and its id is not returned.
            continue;
        }
        if (pinned.isValid()) {
            pollfd entry{pinned.get(), POLLIN, 0};
            // The descriptor becomes readable when the process ends. A result of 0 means the limit
            // ran out, a negative one that poll failed; both are logged and the clean-up goes on.
            // The waits add up: with the default 5000 ms, three stuck processes hold up the start
            // by 15 seconds.
            if (::poll(&entry, 1, static_cast<int>(m_options.endLimit.count())) <= 0) {
                QFLog::warning(kSubsystem,
                               QStringLiteral("OpenVPN process %1 did not end").arg(record.pid));
            }
        }
        QFLog::notice(
            kSubsystem,
            QStringLiteral("Leftover Tolvane OpenVPN process cleaned up: pid %1").arg(record.pid));
        ended.append(record.pid);
        // A device made persistent outlives its program; routes through it go with it.
        for (const QString& device : devices) {
            // An ordinary TUN device disappears with its last descriptor, so index 0 (no such
            // link) means there is nothing left to delete.
            if (QFLinkTable::indexOfName(device) != 0) {
                if (const QFStatus deleted = QFLinkTable::deleteLink(device); deleted.failed()) {
                    QFLog::warning(kSubsystem, deleted.error().message);
                } else {
                    QFLog::notice(kSubsystem,
                                  QStringLiteral("Leftover OpenVPN device cleaned up: ") + device);
                }
            }
        }
        if (isConnectionFolder(workingFolder)) {
            folders.append(workingFolder);
        }
    }
    // Runs after the loop, so the programs have been killed and waited for before their folders
    // go.
    removeConnectionFolders(folders);
    return ended;
}

void QFLeftoverOpenVPN::removeConnectionFolders(const QStringList& alsoRemove) const {
    // The folders passed in skip the owner test below, since a program started as root may have
    // worked in a folder the account does not own.
    QStringList folders = alsoRemove;
    const passwd* account = ::getpwnam(m_options.account.toUtf8().constData());
    if (!m_folderParent.isEmpty() && account != nullptr) {
        const QDir parent(m_folderParent);
        for (const QString& name :
             parent.entryList({kConnectionPrefix + QLatin1Char('*')},
                              QDir::Dirs | QDir::NoDotAndDotDot | QDir::Hidden)) {
            const QString folder = parent.filePath(name);
            struct stat status = {};
            // lstat does not follow links, so a link named like a connection folder is not taken
            // for one. The owner must be the account, and a folder already gathered from a process
            // is not listed twice.
            if (::lstat(QFile::encodeName(folder).constData(), &status) == 0 &&
                S_ISDIR(status.st_mode) && status.st_uid == account->pw_uid &&
                !folders.contains(folder)) {
                folders.append(folder);
            }
        }
    }
    for (const QString& folder : folders) {
        if (QDir(folder).removeRecursively()) {
            QFLog::notice(kSubsystem,
                          QStringLiteral("Leftover connection folder cleaned up: ") + folder);
        } else {
            QFLog::warning(kSubsystem, QStringLiteral("could not remove ") + folder);
        }
    }
}
