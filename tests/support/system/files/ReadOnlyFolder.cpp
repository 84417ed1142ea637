/*
 * Takes write access to a folder away in the constructor and gives it back in the destructor, by a
 * route picked from the effective user. Without root it is a chmod, reversed from the saved mode.
 * With root it is a private namespace, a bind mount of the folder on itself and a read-only
 * remount, each step run only if the one before succeeded.
 */
#include "tests/support/system/files/ReadOnlyFolder.h"

#include <QFile>

#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace {

bool reportFailure(const char* step) {
    std::fprintf(stderr, "ReadOnlyFolder: %s: %s\n", step, std::strerror(errno));
    return false;
}

} // namespace

ReadOnlyFolder::ReadOnlyFolder(const QString& path) : m_path(QFile::encodeName(path)) {
    struct stat status {};
    if (::stat(m_path.constData(), &status) != 0) {
        reportFailure("stat");
        return;
    }
    if (::geteuid() != 0) {
        m_mode = status.st_mode & 07777;
        // Only the write bits go: a folder of mode 0755 becomes 0555.
        m_readOnly = ::chmod(m_path.constData(), m_mode & ~0222) == 0 || reportFailure("chmod");
        return;
    }
    // A mount namespace is a property of the thread (its file-system context): this one leaves
    // the process's, and propagation is cut so the mount below reaches no other namespace.
    m_readOnly = (::unshare(CLONE_NEWNS) == 0 || reportFailure("unshare")) &&
                 (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 ||
                  reportFailure("make / private")) &&
                 (::mount(m_path.constData(), m_path.constData(), nullptr, MS_BIND, nullptr) == 0 ||
                  reportFailure("bind"));
    // Set between the bind and the remount, so a failed remount still leaves the destructor a
    // mount to detach.
    m_mounted = m_readOnly;
    m_readOnly = m_readOnly && (::mount(nullptr, m_path.constData(), nullptr,
                                        MS_BIND | MS_REMOUNT | MS_RDONLY, nullptr) == 0 ||
                                reportFailure("remount read-only"));
}

ReadOnlyFolder::~ReadOnlyFolder() {
    if (m_mounted) {
        ::umount2(m_path.constData(), MNT_DETACH);
    } else if (m_readOnly) {
        ::chmod(m_path.constData(), m_mode);
    }
}
