/*
 * Identifies the peer of a connected unix-domain socket by joining the kernel's recorded pid, uid
 * and gid with the start time read from that pid's stat file. If either step fails, ofSocket
 * returns only the error.
 */
#include "framework/platform/QFPeerCredentials.h"

#include <QFile>

#include <sys/socket.h>

#include <cerrno>

QFResult<QFPeerCredentials> QFPeerCredentials::ofSocket(int fd) {
    ucred credentials{};
    socklen_t length = sizeof(credentials);
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0) {
        return QFError::fromErrno(errno, QStringLiteral("getsockopt SO_PEERCRED"));
    }
    QFResult<quint64> startTime = startTimeOfProcess(credentials.pid);
    if (!startTime) {
        return startTime.error();
    }
    return QFPeerCredentials{credentials.pid, credentials.uid, credentials.gid, startTime.value()};
}

QFResult<quint64> QFPeerCredentials::startTimeOfProcess(pid_t pid) {
    const QString path = QStringLiteral("/proc/%1/stat").arg(pid);
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        return QFError{QStringLiteral("posix"), ESRCH,
                       QStringLiteral("read ") + path + QStringLiteral(": ") + file.errorString()};
    }
    // The command name (field 2) may hold spaces and parentheses: count fields after its last ')'.
    const QByteArray stat = file.read(4096);
    const qsizetype nameEnd = stat.lastIndexOf(')');
    // simplified() drops the space after the name, which would otherwise shift each index by one.
    // In "42 (a) b) S 1" the state S gets index 0, so field n sits at index n - 3.
    const QList<QByteArray> fields =
        nameEnd < 0 ? QList<QByteArray>() : stat.mid(nameEnd + 1).simplified().split(' ');
    // After the name come the state (field 3) ... start time (field 22): index 19 here.
    bool ok = false;
    // A short or empty read leaves ok false and ends in the error below, never as start time 0.
    const quint64 startTime = fields.size() > 19 ? fields.at(19).toULongLong(&ok) : 0;
    if (!ok) {
        return QFError{QStringLiteral("posix"), EINVAL,
                       QStringLiteral("read ") + path + QStringLiteral(": no start time")};
    }
    return startTime;
}
