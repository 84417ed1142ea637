/*
 * Starts polkitd through a forked supervisor and ties both to the life of one pipe. The
 * constructor has `spawn` lay out the folders and fork, then polls until the daemon's name appears
 * on the bus. The supervisor makes its private mounts, forks polkitd and blocks on the pipe.
 * Closing the write end in the destructor sets off the whole shutdown, after which the supervisor
 * is reaped.
 */
#include "tests/support/system/bus/PolkitDaemon.h"

#include "tests/support/Eventually.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

// Handed to polkitd unchanged, which is how it learns the bus address that PrivateSystemBus put
// into the environment.
extern char** environ;

namespace {

// Folders and files polkitd (its own user after start) must be able to read.
bool makeReadable(const QString& path, mode_t mode) {
    return ::chmod(QFile::encodeName(path).constData(), mode) == 0;
}

bool writeFile(const QString& path, const QByteArray& content) {
    // The byte count is checked and the file closed, which flushes it, before the mode is opened
    // up for other users.
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(content) == content.size() &&
           (file.close(), makeReadable(path, 0644));
}

// Runs in the forked supervisor: only system calls, no allocation.
[[noreturn]] void superviseDaemon(int lifeline, const char* const mounts[3][2]) {
    // A new namespace may still share mount events with the old one. Making the tree private first
    // keeps the binds below from reaching the machine's own mounts.
    if (::unshare(CLONE_NEWNS) != 0 ||
        ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
        ::_exit(126);
    }
    for (int i = 0; i < 3; ++i) {
        if (::mount(mounts[i][0], mounts[i][1], nullptr, MS_BIND, nullptr) != 0) {
            ::_exit(126);
        }
    }
    // Forked only after the binds are in place, so polkitd never sees the machine's rules or
    // actions.
    const pid_t daemon = ::fork();
    if (daemon == 0) {
        const char* const argv[] = {PolkitDaemon::kDaemonProgram, "--no-debug", nullptr};
        ::execve(argv[0], const_cast<char* const*>(argv), environ);
        ::_exit(127);
    }
    char byte = 0;
    ssize_t received = 0;
    // Nothing is written to the pipe, so the read blocks until the last writer is gone and then
    // returns 0. An interrupted read is repeated, since a signal must not pass for the end of the
    // test.
    do {
        received = ::read(lifeline, &byte, 1);
    } while (daemon > 0 && (received > 0 || (received < 0 && errno == EINTR)));
    if (daemon > 0) {
        ::kill(daemon, SIGKILL);
        ::waitpid(daemon, nullptr, 0);
    }
    ::_exit(0);
}

} // namespace

bool PolkitDaemon::available() {
    return QFileInfo(QString::fromLatin1(kDaemonProgram)).isExecutable();
}

PolkitDaemon::PolkitDaemon(const PrivateSystemBus& bus, const QString& rulesText,
                           const QString& actionFile) {
    if (!spawn(rulesText, actionFile)) {
        return;
    }
    m_started = eventually(
        [&] { return supervisorRunning() && bus.nameHasOwner(QString::fromLatin1(kBusName)); },
        std::chrono::seconds(15));
    if (!m_started) {
        m_failure = QStringLiteral("polkitd did not take its name on the bus");
    }
}

bool PolkitDaemon::spawn(const QString& rulesText, const QString& actionFile) {
    const QString rules = m_folder.filePath(QStringLiteral("rules"));
    const QString vendorRules = m_folder.filePath(QStringLiteral("vendor-rules"));
    const QString actions = m_folder.filePath(QStringLiteral("actions"));
    QFile action(actionFile);
    // The modes are set explicitly because the temporary folder starts out private to its owner
    // and mkdir is subject to the umask. The chain stops at the first step that fails.
    const bool prepared =
        m_folder.isValid() && makeReadable(m_folder.path(), 0755) && QDir().mkdir(rules) &&
        makeReadable(rules, 0755) && QDir().mkdir(vendorRules) && makeReadable(vendorRules, 0755) &&
        QDir().mkdir(actions) && makeReadable(actions, 0755) &&
        writeFile(rules + QStringLiteral("/10-test.rules"), rulesText.toUtf8()) &&
        action.open(QIODevice::ReadOnly) &&
        writeFile(actions + QLatin1Char('/') + QFileInfo(actionFile).fileName(), action.readAll());
    if (!prepared) {
        m_failure = QStringLiteral("cannot prepare the rules and actions folders");
        return false;
    }

    // Encoded before the fork, because the child may not allocate. The arrays must outlive the
    // fork, as `mounts` only points into them.
    const QByteArray rulesPath = QFile::encodeName(rules);
    const QByteArray vendorRulesPath = QFile::encodeName(vendorRules);
    const QByteArray actionsPath = QFile::encodeName(actions);
    const char* const mounts[3][2] = {
        {rulesPath.constData(), "/etc/polkit-1/rules.d"},
        {vendorRulesPath.constData(), "/usr/share/polkit-1/rules.d"},
        {actionsPath.constData(), "/usr/share/polkit-1/actions"},
    };
    int ends[2];
    // Close-on-exec keeps polkitd, and other programs the test starts, from inheriting an end. A
    // stray copy of the write end would keep the supervisor waiting.
    if (::pipe2(ends, O_CLOEXEC) != 0) {
        m_failure = QStringLiteral("pipe: ") + QString::fromLocal8Bit(::strerror(errno));
        return false;
    }
    QFFileDescriptor readEnd(ends[0]);
    m_lifeline.reset(ends[1]);
    const pid_t supervisor = ::fork();
    if (supervisor == 0) {
        ::close(ends[1]);
        // Never returns, so the child does not run the destructors of the objects it copied from
        // the test.
        superviseDaemon(ends[0], mounts);
    }
    if (supervisor < 0) {
        m_failure = QStringLiteral("fork: ") + QString::fromLocal8Bit(::strerror(errno));
        return false;
    }
    m_supervisor = supervisor;
    return true;
}

PolkitDaemon::~PolkitDaemon() {
    if (m_supervisor <= 0) {
        return;
    }
    m_lifeline.reset();
    // The supervisor kills polkitd and ends as soon as it sees the pipe close.
    const bool ended = eventually([&] { return !supervisorRunning(); }, std::chrono::seconds(10));
    if (!ended) {
        ::kill(m_supervisor, SIGKILL);
        ::waitpid(m_supervisor, nullptr, 0);
    }
}

bool PolkitDaemon::supervisorRunning() {
    if (m_supervisor <= 0) {
        return false;
    }
    const pid_t result = ::waitpid(m_supervisor, nullptr, WNOHANG);
    if (result == m_supervisor) {
        // The process is reaped and its number may be reused, so it is forgotten here and the
        // destructor will not signal a stranger.
        m_supervisor = -1;
        return false;
    }
    return result == 0;
}
