/** @brief The host's processes as /proc shows them, and signals that reach only the one meant. */
#include "framework/platform/process/QFProcessTable.h"

#include "framework/platform/process/QFPidDescriptor.h"
#include "framework/platform/process/QFProcfsText.h"

#include "framework/core/QFFileDescriptor.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <pwd.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

namespace {

// Uses getpwuid_r, which writes into the caller's buffer, so threads share no result. `pw_name`
// points into `buffer` and must be copied into a QString before the function returns. A user id
// without an account gives 0 with a null `found`, hence the two tests.
std::optional<QString> accountName(uid_t uid) {
    std::vector<char> buffer(16384);
    struct passwd entry {};
    struct passwd* found = nullptr;
    if (::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) != 0 || !found) {
        return std::nullopt;
    }
    return QString::fromLocal8Bit(found->pw_name);
}

} // namespace

std::optional<QFProcessRecord> QFProcessTable::process(pid_t pid, const QString& procFolder) {
    const QString folder = procFolder + QLatin1Char('/') + QString::number(pid);
    QFile comm(folder + QStringLiteral("/comm"));
    if (!comm.open(QIODevice::ReadOnly)) {
        return std::nullopt;
    }
    QFProcessRecord record;
    record.pid = pid;
    // The kernel ends comm with a newline, which is dropped here.
    record.name = QString::fromUtf8(comm.readAll()).chopped(1);
    QFile status(folder + QStringLiteral("/status"));
    if (!status.open(QIODevice::ReadOnly)) {
        return std::nullopt;
    }
    const QFResult<quint32> uid = QFProcfsText::effectiveUserId(status.readAll());
    if (!uid) {
        return std::nullopt;
    }
    record.userId = uid.value();
    const std::optional<QString> user = accountName(record.userId);
    if (!user) {
        return std::nullopt;
    }
    record.userName = *user;
    // A kernel thread has no program; a process whose program file was replaced shows the old
    // path with " (deleted)".
    record.executable = QFileInfo(folder + QStringLiteral("/exe")).symLinkTarget();
    // A link that may not be read for lack of rights also gives an empty target, and so no record.
    if (record.executable.isEmpty()) {
        return std::nullopt;
    }
    return record;
}

QList<QFProcessRecord> QFProcessTable::processes(const QString& procFolder) {
    std::vector<pid_t> pids;
    for (const QString& entry : QDir(procFolder).entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        bool ok = false;
        // /proc also holds entries such as "self" and "sys"; those fail the conversion and are
        // passed over.
        const int pid = entry.toInt(&ok);
        if (ok && pid > 0) {
            pids.push_back(pid);
        }
    }
    // The folder listing is ordered as text, with "10" before "9", so the numbers are sorted here.
    std::sort(pids.begin(), pids.end());
    QList<QFProcessRecord> records;
    for (const pid_t pid : pids) {
        // A process may exit between the listing and this read; it is left out and the others are
        // still returned.
        if (auto record = process(pid, procFolder)) {
            records.append(*record);
        }
    }
    return records;
}

QFStatus QFProcessTable::signalProcess(const QFProcessRecord& record, int signalNumber) {
    const QString operation = QStringLiteral("signal process %1").arg(record.pid);
    const QFFileDescriptor pinned(QFPidDescriptor::open(record.pid));
    if (!pinned.isValid()) {
        return QFError::fromErrno(errno, operation);
    }
    const std::optional<QFProcessRecord> now = process(record.pid);
    // Should the pid pass to another process of the same program and user after the pidfd was
    // opened, this test would hold, but the signal would still go to the pinned process and fail.
    // `name` is not compared, since a process can change its own.
    if (!now || now->executable != record.executable || now->userId != record.userId) {
        return QFError{QStringLiteral("posix"), ESRCH,
                       operation + QStringLiteral(": it is no longer the same process")};
    }
    if (QFPidDescriptor::sendSignal(pinned.get(), signalNumber) != 0) {
        return QFError::fromErrno(errno, operation);
    }
    return {};
}
