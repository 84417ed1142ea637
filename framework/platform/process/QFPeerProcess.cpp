#include "framework/platform/process/QFPeerProcess.h"

#include "framework/platform/process/QFProcfsText.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>

#ifndef SO_PEERPIDFD
#define SO_PEERPIDFD 77 // Linux 6.5; glibc 2.36 does not name it yet
#endif

namespace {

// maps of a large process runs to a few hundred KiB; anything past this is not a real answer.
constexpr qsizetype kMaxProcFileSize = qsizetype{16} * 1024 * 1024;

QFResult<QByteArray> readAll(int fd, const QString& what) {
    QByteArray data;
    char chunk[65536];
    while (true) {
        const ssize_t got = ::read(fd, chunk, sizeof(chunk));
        if (got < 0) {
            if (errno == EINTR) {
                continue;
            }
            return QFError::fromErrno(errno, QStringLiteral("read ") + what);
        }
        if (got == 0) {
            return data;
        }
        data.append(chunk, got);
        if (data.size() > kMaxProcFileSize) {
            return QFError{QStringLiteral("posix"), EFBIG,
                           QStringLiteral("read ") + what + QStringLiteral(": too large")};
        }
    }
}

QFResult<QFFileDescriptor> peerPidfd(int socketFd) {
    int pidfd = -1;
    socklen_t length = sizeof(pidfd);
    if (::getsockopt(socketFd, SOL_SOCKET, SO_PEERPIDFD, &pidfd, &length) != 0) {
        return QFError::fromErrno(errno, QStringLiteral("getsockopt SO_PEERPIDFD"));
    }
    return QFFileDescriptor(pidfd);
}

/// The pid a pidfd names, from its fdinfo: -1 once that process has exited.
QFResult<pid_t> pidOfPidfd(int pidfd) {
    const QString path = QStringLiteral("/proc/self/fdinfo/%1").arg(pidfd);
    QFFileDescriptor info(::open(path.toLocal8Bit().constData(), O_RDONLY | O_CLOEXEC));
    if (!info.isValid()) {
        return QFError::fromErrno(errno, QStringLiteral("open ") + path);
    }
    QFResult<QByteArray> text = readAll(info.get(), path);
    if (!text) {
        return text.error();
    }
    for (const QByteArray& line : text.value().split('\n')) {
        if (line.startsWith("Pid:")) {
            bool ok = false;
            const int pid = line.mid(4).trimmed().toInt(&ok);
            if (ok) {
                return static_cast<pid_t>(pid);
            }
        }
    }
    return QFError{QStringLiteral("posix"), EINVAL,
                   QStringLiteral("read ") + path + QStringLiteral(": no Pid line")};
}

} // namespace

QFPeerProcess::QFPeerProcess(QFPeerCredentials credentials, QFFileDescriptor pidfd,
                             QFFileDescriptor procDirectory)
    : m_credentials(credentials), m_pidfd(std::move(pidfd)),
      m_procDirectory(std::move(procDirectory)) {}

quint64 QFPeerProcess::clockTicksSinceBoot() {
    timespec now{};
    ::clock_gettime(CLOCK_BOOTTIME, &now);
    const auto ticksPerSecond = static_cast<quint64>(::sysconf(_SC_CLK_TCK));
    return static_cast<quint64>(now.tv_sec) * ticksPerSecond +
           static_cast<quint64>(now.tv_nsec) * ticksPerSecond / 1'000'000'000ULL;
}

QFResult<QFPeerProcess> QFPeerProcess::ofSocket(int socketFd) {
    return ofSocket(socketFd, Pinning{});
}

QFResult<QFPeerProcess> QFPeerProcess::ofSocket(int socketFd, Pinning pinning) {
    // Taken first: the fallback accepts only a process that already ran when the peer was here.
    return ofSocket(socketFd, pinning, clockTicksSinceBoot());
}

QFResult<QFPeerProcess> QFPeerProcess::ofSocket(int socketFd, Pinning pinning, quint64 acceptedAt) {
    ucred peer{};
    socklen_t length = sizeof(peer);
    if (::getsockopt(socketFd, SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0) {
        return QFError::fromErrno(errno, QStringLiteral("getsockopt SO_PEERCRED"));
    }
    if (peer.pid <= 0) {
        return QFError{QStringLiteral("posix"), ESRCH,
                       QStringLiteral("getsockopt SO_PEERCRED: no peer process")};
    }

    QFFileDescriptor pidfd;
    bool fromKernelAtConnect = false;
    QFError lastError{QStringLiteral("posix"), ENOSYS,
                      QStringLiteral("pin peer: the kernel offers no pidfd")};
    if (pinning.peerPidfd) {
        QFResult<QFFileDescriptor> taken = peerPidfd(socketFd);
        if (taken) {
            pidfd = std::move(taken).value();
            fromKernelAtConnect = true;
        } else if (taken.error().code != ENOPROTOOPT) {
            return taken.error(); // the kernel knows the option: its answer stands
        } else {
            lastError = taken.error();
        }
    }
    if (!pidfd.isValid() && pinning.pidfdOpen) {
        pidfd.reset(static_cast<int>(::syscall(SYS_pidfd_open, peer.pid, 0)));
        if (!pidfd.isValid()) {
            return QFError::fromErrno(errno, QStringLiteral("pidfd_open %1").arg(peer.pid));
        }
    }
    if (!pidfd.isValid()) {
        return lastError;
    }

    if (fromKernelAtConnect) {
        // The kernel's pidfd names the connecting process even if it has exited since; the pid
        // it shows must be the one SO_PEERCRED gave, in our pid namespace.
        QFResult<pid_t> pinnedPid = pidOfPidfd(pidfd.get());
        if (!pinnedPid) {
            return pinnedPid.error();
        }
        if (pinnedPid.value() != peer.pid) {
            return QFError{QStringLiteral("posix"), ESRCH,
                           QStringLiteral("pin peer %1: the process has gone").arg(peer.pid)};
        }
    }

    const QString procPath = QStringLiteral("/proc/%1").arg(peer.pid);
    QFFileDescriptor procDirectory(
        ::open(procPath.toLocal8Bit().constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!procDirectory.isValid()) {
        return QFError::fromErrno(errno, QStringLiteral("open ") + procPath);
    }
    QFPeerProcess process(QFPeerCredentials{peer.pid, peer.uid, peer.gid, 0}, std::move(pidfd),
                          std::move(procDirectory));
    // Alive after the open: the pid was held by the pinned process throughout, so the directory
    // is that process's.
    QFResult<QByteArray> stat = process.readFile("stat");
    if (!stat) {
        return stat.error();
    }
    QFResult<quint64> startTime = QFProcfsText::startTimeOfStat(stat.value());
    if (!startTime) {
        return startTime.error();
    }
    if (!fromKernelAtConnect && startTime.value() > acceptedAt) {
        // A process started after the accept cannot be the one that connected: its pid was reused.
        return QFError{QStringLiteral("posix"), ESRCH,
                       QStringLiteral("pin peer %1: started after the connection").arg(peer.pid)};
    }
    process.m_credentials.startTime = startTime.value();
    return process;
}

bool QFPeerProcess::isAlive() const {
    // A pidfd becomes readable when its process exits.
    pollfd watch{m_pidfd.get(), POLLIN, 0};
    int ready = 0;
    do {
        ready = ::poll(&watch, 1, 0);
    } while (ready < 0 && errno == EINTR);
    return ready == 0;
}

QFError QFPeerProcess::gone(const QString& operation) const {
    return QFError{QStringLiteral("posix"), ESRCH,
                   operation + QStringLiteral(": process %1 has exited").arg(m_credentials.pid)};
}

QFResult<QByteArray> QFPeerProcess::readFile(const char* name) const {
    const QString what =
        QStringLiteral("/proc/%1/%2").arg(m_credentials.pid).arg(QString::fromLatin1(name));
    if (!isAlive()) {
        return gone(QStringLiteral("read ") + what);
    }
    QFFileDescriptor file(::openat(m_procDirectory.get(), name, O_RDONLY | O_CLOEXEC));
    if (!file.isValid()) {
        return QFError::fromErrno(errno, QStringLiteral("open ") + what);
    }
    QFResult<QByteArray> data = readAll(file.get(), what);
    if (data && !isAlive()) {
        return gone(QStringLiteral("read ") + what);
    }
    return data;
}

QFResult<QFFileDescriptor> QFPeerProcess::openFile(const QByteArray& name) const {
    const QString what =
        QStringLiteral("/proc/%1/").arg(m_credentials.pid) + QString::fromLatin1(name);
    QFFileDescriptor file(::openat(m_procDirectory.get(), name.constData(), O_RDONLY | O_CLOEXEC));
    if (!file.isValid()) {
        return QFError::fromErrno(errno, QStringLiteral("open ") + what);
    }
    if (!isAlive()) {
        return gone(QStringLiteral("open ") + what);
    }
    return file;
}

QFResult<QString> QFPeerProcess::readLink(const char* name) const {
    const QString what =
        QStringLiteral("/proc/%1/%2").arg(m_credentials.pid).arg(QString::fromLatin1(name));
    char target[4096];
    const ssize_t length = ::readlinkat(m_procDirectory.get(), name, target, sizeof(target));
    if (length < 0) {
        return QFError::fromErrno(errno, QStringLiteral("readlink ") + what);
    }
    if (static_cast<size_t>(length) >= sizeof(target)) {
        return QFError{QStringLiteral("posix"), ENAMETOOLONG,
                       QStringLiteral("readlink ") + what + QStringLiteral(": too long")};
    }
    if (!isAlive()) {
        return gone(QStringLiteral("readlink ") + what);
    }
    return QString::fromLocal8Bit(target, length);
}

QFResult<QFPeerProcess::FileIdentity> QFPeerProcess::executableIdentity() const {
    // Device and inode come from the kernel's own inode; told not to sync, a network or FUSE
    // file system is not asked, so a program on one the peer serves cannot stall the caller.
    struct statx status {};
    if (::statx(m_procDirectory.get(), "exe", AT_STATX_DONT_SYNC, STATX_INO, &status) != 0) {
        return QFError::fromErrno(errno,
                                  QStringLiteral("stat /proc/%1/exe").arg(m_credentials.pid));
    }
    if (!isAlive()) {
        return gone(QStringLiteral("stat /proc/%1/exe").arg(m_credentials.pid));
    }
    return FileIdentity{makedev(status.stx_dev_major, status.stx_dev_minor), status.stx_ino};
}

QFResult<uid_t> QFPeerProcess::procEntriesOwner() const {
    // A fresh lookup: the kernel sets an entry's owner from the process's dumpable state each time
    // the entry is looked up.
    struct stat status {};
    if (::fstatat(m_procDirectory.get(), "status", &status, AT_SYMLINK_NOFOLLOW) != 0) {
        return QFError::fromErrno(errno,
                                  QStringLiteral("stat /proc/%1/status").arg(m_credentials.pid));
    }
    if (!isAlive()) {
        return gone(QStringLiteral("stat /proc/%1/status").arg(m_credentials.pid));
    }
    return status.st_uid;
}
