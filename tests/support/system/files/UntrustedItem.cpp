/** @brief What may stand at the name of a file a root process keeps for itself, left there by
 *  someone who could once write its folder. */
#include "tests/support/system/files/UntrustedItem.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include <future>

namespace {

// A group of root's that is not root's own group: the shadow file's on Debian.
constexpr gid_t kShadowGroup = 42;

// Drops the file type and keeps the permission and set-ID bits: 0100644 gives "0644", 04755 gives
// "04755".
QString octal(mode_t mode) {
    return QStringLiteral("0%1").arg(mode & 07777, 3, 8, QLatin1Char('0'));
}

// The mode comes last, because a change of owner can clear set-ID bits and the mode from open
// depends on the umask.
bool writeOwned(const QString& path, const QByteArray& content, uid_t owner, gid_t group,
                mode_t mode) {
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write(content) != content.size()) {
        return false;
    }
    file.close();
    const QByteArray native = QFile::encodeName(path);
    return ::chown(native.constData(), owner, group) == 0 && ::chmod(native.constData(), mode) == 0;
}

} // namespace

// Makes the folder elsewhere, then the item, then the records the checks compare with. A failure
// returns early with those records incomplete, so a test has to look at failure() before it calls
// a check.
UntrustedItem::UntrustedItem(Kind kind, QString path, QString elsewhere, QByteArray content)
    : m_kind(kind), m_path(std::move(path)), m_elsewhere(std::move(elsewhere)) {
    if (!QDir().mkpath(m_elsewhere)) {
        m_failure = QStringLiteral("cannot make ") + m_elsewhere;
        return;
    }
    // Both names are cleared below, since symlink, link and mkfifo fail on a name already taken
    // and a write would go through a link left there. The results are ignored because either name
    // may be missing.
    const QByteArray native = QFile::encodeName(m_path);
    const QByteArray targetPath = QFile::encodeName(target());
    ::unlink(native.constData());
    ::unlink(targetPath.constData());
    bool made = false;
    switch (kind) {
    case Kind::LinkToUsersFile:
        made = writeOwned(target(), content, kNobody, kNobody, 0644) &&
               ::symlink(targetPath.constData(), native.constData()) == 0;
        break;
    case Kind::DanglingLink:
        // Nothing is written at the target, which was just unlinked, so the link leads nowhere.
        made = ::symlink(targetPath.constData(), native.constData()) == 0;
        break;
    case Kind::Fifo:
        made = ::mkfifo(native.constData(), 0644) == 0;
        break;
    case Kind::UsersFile:
        made = writeOwned(m_path, content, kNobody, kNobody, 0644);
        break;
    case Kind::HardLinkToRootsFile:
        // A hard link needs both names on one file system, so elsewhere must share it with the
        // item's folder. The inode then has two links, group 42 and mode 0640, each of which
        // isRootsOwnFile refuses when asked for another mode.
        made = writeOwned(target(), content, 0, kShadowGroup, 0640) &&
               ::link(targetPath.constData(), native.constData()) == 0;
        break;
    }
    // lstat records the identity of a link itself, not of the file it leads to.
    if (!made || ::lstat(native.constData(), &m_item) != 0) {
        m_failure = QStringLiteral("cannot make %1 at %2: %3")
                        .arg(name(), m_path, QString::fromLocal8Bit(::strerror(errno)));
        return;
    }
    // Taken once the item is made, so its target belongs to the starting state.
    m_target = snapshotOf(target());
    m_elsewhereEntries =
        QDir(m_elsewhere)
            .entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System);
}

// Frees whoever is still blocked on the pipe; the item and its target stay on disk.
UntrustedItem::~UntrustedItem() {
    releaseReaders();
}

QString UntrustedItem::name() const {
    switch (m_kind) {
    case Kind::LinkToUsersFile:
        return QStringLiteral("a link to a user's file");
    case Kind::DanglingLink:
        return QStringLiteral("a dangling link");
    case Kind::Fifo:
        return QStringLiteral("a FIFO");
    case Kind::UsersFile:
        return QStringLiteral("a user's file");
    case Kind::HardLinkToRootsFile:
        return QStringLiteral("a hard link to a file of root's");
    }
    return {};
}

// HardLinkToRootsFile, number 4, at /run/a/state gives "4-of-state". The item's own folder plays
// no part, so two items of one kind and file name share a target when elsewhere is the same.
QString UntrustedItem::target() const {
    // One per kind: an item made after another never leads to what the earlier one left.
    return m_elsewhere + QStringLiteral("/%1-of-%2")
                             .arg(static_cast<int>(m_kind))
                             .arg(QFileInfo(m_path).fileName());
}

UntrustedItem::Snapshot UntrustedItem::snapshotOf(const QString& path) {
    Snapshot snapshot;
    snapshot.exists = ::lstat(QFile::encodeName(path).constData(), &snapshot.status) == 0;
    // Only a regular file is opened: a pipe could block the open, and a link would yield another
    // file's content.
    if (snapshot.exists && S_ISREG(snapshot.status.st_mode)) {
        QFile file(path);
        if (file.open(QIODevice::ReadOnly)) {
            snapshot.content = file.readAll();
        }
    }
    return snapshot;
}

::testing::AssertionResult UntrustedItem::leftOutsideAlone() const {
    const Snapshot now = snapshotOf(target());
    // The kinds without a target have false on both sides, so a file made there is reported here.
    if (now.exists != m_target.exists) {
        return ::testing::AssertionFailure()
               << target().toStdString() << (now.exists ? " was made" : " is gone");
    }
    if (now.exists &&
        (now.content != m_target.content || now.status.st_uid != m_target.status.st_uid ||
         now.status.st_gid != m_target.status.st_gid ||
         (now.status.st_mode & 07777) != (m_target.status.st_mode & 07777))) {
        return ::testing::AssertionFailure()
               << target().toStdString() << " changed: owner " << now.status.st_uid << ":"
               << now.status.st_gid << " mode " << octal(now.status.st_mode).toStdString()
               << ", content " << now.content.size() << " bytes (was " << m_target.status.st_uid
               << ":" << m_target.status.st_gid << " "
               << octal(m_target.status.st_mode).toStdString() << ", " << m_target.content.size()
               << " bytes)";
    }
    // Covers names directly in the folder, sorted the same way both times, so an added or removed
    // name makes the lists differ.
    const QStringList entries =
        QDir(m_elsewhere)
            .entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System);
    if (entries != m_elsewhereEntries) {
        return ::testing::AssertionFailure() << m_elsewhere.toStdString() << " now holds "
                                             << entries.join(QLatin1Char(' ')).toStdString();
    }
    return ::testing::AssertionSuccess();
}

::testing::AssertionResult UntrustedItem::wasSetAside() const {
    const QString aside = m_path + QStringLiteral(".untrusted");
    struct stat status {};
    if (::lstat(QFile::encodeName(aside).constData(), &status) != 0) {
        return ::testing::AssertionFailure() << aside.toStdString() << " is missing";
    }
    // A rename keeps device and inode, while a copy under the new name would have another inode.
    if (status.st_dev != m_item.st_dev || status.st_ino != m_item.st_ino) {
        return ::testing::AssertionFailure()
               << aside.toStdString() << " is not " << name().toStdString() << " made before";
    }
    return ::testing::AssertionSuccess();
}

void UntrustedItem::releaseReaders() const {
    if (m_kind != Kind::Fifo) {
        return;
    }
    // A writer and a reader that come and go: a reader blocked in open gets past the writer and
    // reads the end, a writer blocked in open gets past the reader.
    for (const QString& path : {m_path, m_path + QStringLiteral(".untrusted")}) {
        // The pipe may still stand at its own name or have been renamed aside; a name that holds
        // no pipe is passed over.
        struct stat status {};
        if (::lstat(QFile::encodeName(path).constData(), &status) != 0 ||
            !S_ISFIFO(status.st_mode)) {
            continue;
        }
        for (const int direction : {O_WRONLY, O_RDONLY}) {
            // Without O_NONBLOCK these opens could themselves wait for the other end. Opening to
            // write with nobody reading fails instead, which leaves nothing to close.
            const int end =
                ::open(QFile::encodeName(path).constData(), direction | O_NONBLOCK | O_CLOEXEC);
            if (end >= 0) {
                ::close(end);
            }
        }
    }
}

::testing::AssertionResult isRootsOwnFile(const QString& path, mode_t mode) {
    struct stat status {};
    if (::lstat(QFile::encodeName(path).constData(), &status) != 0) {
        return ::testing::AssertionFailure() << path.toStdString() << " is missing";
    }
    // The link count must be 1, as a second name would reach the same file. Because lstat does not
    // follow links, a symbolic link fails even when it leads to a file that fits.
    if (!S_ISREG(status.st_mode) || status.st_uid != 0 || status.st_gid != 0 ||
        (status.st_mode & 07777) != mode || status.st_nlink != 1) {
        return ::testing::AssertionFailure()
               << path.toStdString() << ": " << (S_ISREG(status.st_mode) ? "a file" : "no file")
               << " of " << status.st_uid << ":" << status.st_gid << ", mode "
               << octal(status.st_mode).toStdString() << ", " << status.st_nlink << " links";
    }
    return ::testing::AssertionSuccess();
}

bool endsWithin(std::chrono::milliseconds limit, const std::function<void()>& work,
                const UntrustedItem& item) {
    // The work gets its own thread, so this one stays free to open the other end of a pipe that
    // blocks it.
    std::future<void> done = std::async(std::launch::async, work);
    if (done.wait_for(limit) == std::future_status::ready) {
        done.get();
        return true;
    }
    // Released until it ends: a reader may reach the pipe again after one release.
    while (done.wait_for(std::chrono::milliseconds(50)) != std::future_status::ready) {
        // With a limit of 1000 ms the first release comes at about 1050 ms, then one about every
        // 50 ms.
        item.releaseReaders();
    }
    // Passes on an exception the work threw, as the timely path does.
    done.get();
    return false;
}
