#include "tests/support/system/files/FullFolder.h"

#include "framework/core/QFFileDescriptor.h"

#include <QFile>

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace {

constexpr const char* kFiller = "/.filler";

bool reportFailure(const char* step) {
    std::fprintf(stderr, "FullFolder: %s: %s\n", step, std::strerror(errno));
    return false;
}

} // namespace

FullFolder::FullFolder(const QString& path) : m_path(QFile::encodeName(path)) {
    // A mount namespace is a property of the thread (its file-system context): this one leaves
    // the process's, and propagation is cut so the mount below reaches no other namespace.
    m_mounted = (::unshare(CLONE_NEWNS) == 0 || reportFailure("unshare")) &&
                (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 ||
                 reportFailure("make / private")) &&
                (::mount("tmpfs", m_path.constData(), "tmpfs", 0, "size=64k,mode=0755") == 0 ||
                 reportFailure("mount"));
}

FullFolder::~FullFolder() {
    if (m_mounted) {
        ::umount2(m_path.constData(), MNT_DETACH);
    }
}

bool FullFolder::fill() {
    const QByteArray filler = m_path + kFiller;
    const QFFileDescriptor fd(
        ::open(filler.constData(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600));
    if (!fd.isValid()) {
        return reportFailure("create the filler");
    }
    // The file system hands out whole pages: once a page-sized write finds none, no file there
    // can take another byte.
    const char block[4096] = {};
    while (::write(fd.get(), block, sizeof block) >= 0) {
    }
    return errno == ENOSPC || reportFailure("fill");
}

bool FullFolder::makeRoom() {
    return ::unlink((m_path + kFiller).constData()) == 0 || reportFailure("remove the filler");
}
