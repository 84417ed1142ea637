/** @brief The process at the other end of an accepted unix socket, pinned so it cannot be swapped.
 */
#pragma once

#include "framework/core/QFError.h"
#include "framework/core/QFFileDescriptor.h"
#include "framework/platform/process/QFPeerCredentials.h"

#include <QByteArray>
#include <QString>

#include <sys/types.h>

/// Holds a pidfd of the peer and a /proc/<pid> directory descriptor opened while that pidfd showed
/// the process alive. A pid number alone may name another process by the time it is used; the
/// directory descriptor keeps naming the pinned one (reads through it fail once it is gone), and
/// every read is confirmed by the pidfd afterwards. The process may still exec another program:
/// `executableIdentity` is what callers compare to see that.
///
/// Move-only. Thread contract: the const operations may be called from several threads at once.
class QFPeerProcess {
public:
    /// What the kernel is asked for; tests turn parts off to take the fallback or the refusal.
    struct Pinning {
        /// SO_PEERPIDFD (Linux 6.5): a pidfd of the process that connected, taken by the kernel.
        bool peerPidfd = true;
        /// Only where SO_PEERPIDFD is missing: pidfd_open of the SO_PEERCRED pid, accepted only
        /// when that process started before the connection was accepted.
        bool pidfdOpen = true;
    };

    /// The file a process runs, named by device and inode.
    struct FileIdentity {
        dev_t device = 0;
        ino_t inode = 0;
        bool operator==(const FileIdentity&) const = default;
    };

    /// Pins the peer of the connected socket `socketFd`. An error when the kernel can give no
    /// pidfd for it, or the peer has already gone: such a peer must be refused. `acceptedAt`
    /// (clockTicksSinceBoot, taken as soon as the socket was accepted; by default now) bounds the
    /// fallback: a process that started later holds a reused pid, not the peer's.
    static QFResult<QFPeerProcess> ofSocket(int socketFd);
    static QFResult<QFPeerProcess> ofSocket(int socketFd, Pinning pinning);
    static QFResult<QFPeerProcess> ofSocket(int socketFd, Pinning pinning, quint64 acceptedAt);

    /// Now, in the unit of a process's start time: clock ticks of the boot-time clock.
    static quint64 clockTicksSinceBoot();

    QFPeerProcess(QFPeerProcess&&) noexcept = default;
    QFPeerProcess& operator=(QFPeerProcess&&) noexcept = default;
    QFPeerProcess(const QFPeerProcess&) = delete;
    QFPeerProcess& operator=(const QFPeerProcess&) = delete;

    /// Pid, user and group the kernel recorded at connect, and the process's start time.
    const QFPeerCredentials& credentials() const { return m_credentials; }
    /// False once the pinned process has exited (a zombie counts as exited).
    bool isAlive() const;
    /// The whole of /proc/<pid>/`name` ("maps", "environ", "status"), read through the pinned
    /// directory; an error when the process is gone after the read.
    QFResult<QByteArray> readFile(const char* name) const;
    /// Opens /proc/<pid>/`name` read-only ("exe", "map_files/<range>"): the file behind it.
    QFResult<QFFileDescriptor> openFile(const QByteArray& name) const;
    /// The target of the link /proc/<pid>/`name` as the kernel prints it.
    QFResult<QString> readLink(const char* name) const;
    /// Device and inode of the program the process runs now; one stat that waits on no file
    /// system's server, cheap enough per request and on an accept thread.
    QFResult<FileIdentity> executableIdentity() const;
    /// The owner the kernel gives the process's /proc entries now: its own user while it is
    /// dumpable, root once it made itself non-dumpable (then no process of its user may trace it,
    /// read its memory or copy its descriptors).
    QFResult<uid_t> procEntriesOwner() const;

private:
    QFPeerProcess(QFPeerCredentials credentials, QFFileDescriptor pidfd,
                  QFFileDescriptor procDirectory);
    QFError gone(const QString& operation) const;

    QFPeerCredentials m_credentials;
    QFFileDescriptor m_pidfd;
    QFFileDescriptor m_procDirectory;
};
