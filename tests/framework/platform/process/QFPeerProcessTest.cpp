/** @brief Tests of peer pinning: credentials, the pidfd, reads through /proc, exit and exec. */
#include "framework/platform/process/QFPeerProcess.h"

#include "framework/platform/process/QFProcfsText.h"
#include "tests/support/Eventually.h"

#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <csignal>
#include <linux/sched.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>

namespace {

using Pinning = QFPeerProcess::Pinning;

const Pinning kBoth{};
const Pinning kFallbackOnly{false, true};
const Pinning kNothing{false, false};

QFPeerProcess::FileIdentity identityOf(const char* path) {
    struct stat status {};
    EXPECT_EQ(::stat(path, &status), 0) << path;
    return {status.st_dev, status.st_ino};
}

quint64 ownStartTime() {
    QFile stat(QStringLiteral("/proc/self/stat"));
    EXPECT_TRUE(stat.open(QIODevice::ReadOnly));
    const QFResult<quint64> startTime = QFProcfsText::startTimeOfStat(stat.readAll());
    return startTime ? startTime.value() : 0;
}

/// A listening socket and a forked child that connects to it, waits for one byte from the test,
/// then either exits or execs /bin/sleep, keeping its end of the connection.
class ConnectedChild {
public:
    enum class Then { Exit, ExecSleep };

    explicit ConnectedChild(Then then) {
        const QByteArray path = m_folder.filePath(QStringLiteral("s")).toLocal8Bit();
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::memcpy(address.sun_path, path.constData(), static_cast<size_t>(path.size()));
        m_listening.reset(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
        EXPECT_EQ(::bind(m_listening.get(), reinterpret_cast<sockaddr*>(&address), sizeof(address)),
                  0);
        EXPECT_EQ(::listen(m_listening.get(), 1), 0);
        m_pid = ::fork();
        if (m_pid == 0) {
            // Only async-signal-safe calls between fork and exec.
            const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
            if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
                ::_exit(1);
            }
            char go = 0;
            if (::read(fd, &go, 1) != 1 || then == Then::Exit) {
                ::_exit(0);
            }
            ::execl("/bin/sleep", "sleep", "30", static_cast<char*>(nullptr));
            ::_exit(127);
        }
        m_connection.reset(::accept4(m_listening.get(), nullptr, nullptr, SOCK_CLOEXEC));
    }
    ~ConnectedChild() {
        if (m_pid > 0) {
            ::kill(m_pid, SIGKILL);
            reap();
        }
    }
    int connection() const { return m_connection.get(); }
    pid_t pid() const { return m_pid; }
    void go() { EXPECT_EQ(::write(m_connection.get(), "g", 1), 1); }
    void reap() {
        ::waitpid(m_pid, nullptr, 0);
        m_pid = -1;
    }

private:
    QTemporaryDir m_folder;
    QFFileDescriptor m_listening;
    QFFileDescriptor m_connection;
    pid_t m_pid = -1;
};

TEST(QFPeerProcessTest, PinsThePeerWithItsCredentialsAndStartTime) {
    for (const Pinning& pinning : {kBoth, kFallbackOnly}) {
        int pair[2];
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
        const QFFileDescriptor mine(pair[0]), theirs(pair[1]);
        QFResult<QFPeerProcess> peer = QFPeerProcess::ofSocket(mine.get(), pinning);
        ASSERT_TRUE(peer) << peer.error().message.toStdString();
        const QFPeerCredentials& credentials = peer.value().credentials();
        EXPECT_EQ(credentials.pid, ::getpid());
        EXPECT_EQ(credentials.uid, ::getuid());
        EXPECT_EQ(credentials.gid, ::getgid());
        EXPECT_EQ(credentials.startTime, ownStartTime());
        EXPECT_TRUE(peer.value().isAlive());
        const QFResult<QByteArray> status = peer.value().readFile("status");
        ASSERT_TRUE(status);
        EXPECT_TRUE(status.value().contains("TracerPid:"));
        const auto program = peer.value().executableIdentity();
        ASSERT_TRUE(program);
        EXPECT_EQ(program.value(), identityOf("/proc/self/exe"));
        const QFResult<QFFileDescriptor> exe = peer.value().openFile("exe");
        ASSERT_TRUE(exe);
        struct stat opened {};
        ASSERT_EQ(::fstat(exe.value().get(), &opened), 0);
        EXPECT_EQ((QFPeerProcess::FileIdentity{opened.st_dev, opened.st_ino}), program.value());
    }
}

TEST(QFPeerProcessTest, WithoutAPidfdFromTheKernelThePeerIsRefused) {
    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    const QFFileDescriptor mine(pair[0]), theirs(pair[1]);
    EXPECT_FALSE(QFPeerProcess::ofSocket(mine.get(), kNothing));
}

TEST(QFPeerProcessTest, APeerThatHasGoneCannotBePinned) {
    for (const Pinning& pinning : {kBoth, kFallbackOnly}) {
        ConnectedChild child(ConnectedChild::Then::Exit);
        child.go();
        child.reap(); // its pid is free for reuse now
        EXPECT_FALSE(QFPeerProcess::ofSocket(child.connection(), pinning));
    }
}

/// A child that holds the pid `wanted`, forked with that pid asked of the kernel (clone3's
/// set_tid): no other process can take it between the choice and the fork, as it could when the
/// kernel's last-given pid was set first. While another process holds it, the fork waits for it to
/// go. The child waits until killed.
pid_t forkWithPid(pid_t wanted) {
    clone_args arguments{};
    arguments.exit_signal = SIGCHLD;
    pid_t pid = wanted;
    arguments.set_tid = reinterpret_cast<quint64>(&pid);
    arguments.set_tid_size = 1;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < deadline) {
        const long child = ::syscall(SYS_clone3, &arguments, sizeof(arguments));
        if (child == 0) {
            // A raw clone of a threaded process: only async-signal-safe calls from here.
            ::pause();
            ::_exit(0);
        }
        if (child > 0) {
            return static_cast<pid_t>(child);
        }
        if (errno != EEXIST) {
            return -1;
        }
        const QString taken = QStringLiteral("/proc/%1").arg(wanted);
        eventually([&] { return !QFile::exists(taken); }, std::chrono::seconds(1));
    }
    return -1;
}

TEST(QFPeerProcessTest, TheFallbackRefusesAProcessThatTookTheExitedPeersPid) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "setting the next pid needs root";
    }
    ConnectedChild child(ConnectedChild::Then::Exit);
    // When the listener accepted: the peer ran then; anything started later is someone else.
    const quint64 acceptedAt = QFPeerProcess::clockTicksSinceBoot();
    const pid_t peerPid = child.pid();
    child.go();
    child.reap();
    // A clock tick later, so a start time can tell the newcomer from a process of the accept.
    ASSERT_TRUE(eventually([&] { return QFPeerProcess::clockTicksSinceBoot() > acceptedAt + 1; }));
    const pid_t newcomer = forkWithPid(peerPid);
    ASSERT_EQ(newcomer, peerPid) << "could not make a process with the peer's pid";
    const QFResult<QFPeerProcess> pinned =
        QFPeerProcess::ofSocket(child.connection(), kFallbackOnly, acceptedAt);
    ::kill(newcomer, SIGKILL);
    ::waitpid(newcomer, nullptr, 0);
    EXPECT_FALSE(pinned) << "the process now holding pid " << peerPid << " was pinned as the peer";
    // The kernel's own pidfd names the connecting process, which has gone.
    EXPECT_FALSE(QFPeerProcess::ofSocket(child.connection(), kBoth, acceptedAt));
}

TEST(QFPeerProcessTest, ExitAndExecOfThePinnedProcessAreSeen) {
    {
        ConnectedChild child(ConnectedChild::Then::Exit);
        QFResult<QFPeerProcess> peer = QFPeerProcess::ofSocket(child.connection());
        ASSERT_TRUE(peer);
        EXPECT_EQ(peer.value().credentials().pid, child.pid());
        child.go();
        EXPECT_TRUE(eventually([&] { return !peer.value().isAlive(); }));
        // Even before it is reaped, a read no longer answers for it.
        EXPECT_FALSE(peer.value().readFile("status"));
        EXPECT_FALSE(peer.value().executableIdentity());
    }
    ConnectedChild child(ConnectedChild::Then::ExecSleep);
    QFResult<QFPeerProcess> peer = QFPeerProcess::ofSocket(child.connection());
    ASSERT_TRUE(peer);
    const auto before = peer.value().executableIdentity();
    ASSERT_TRUE(before);
    EXPECT_EQ(before.value(), identityOf("/proc/self/exe")); // a fork runs the test program
    child.go();
    const auto sleepProgram = identityOf("/bin/sleep");
    EXPECT_TRUE(eventually([&] {
        const auto now = peer.value().executableIdentity();
        return now && now.value() == sleepProgram;
    }));
    EXPECT_TRUE(peer.value().isAlive());
}

TEST(QFProcfsTextTest, ParsesWhatTheKernelShows) {
    EXPECT_EQ(QFProcfsText::startTimeOfStat("42 (a) b) S 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17 "
                                            "18 4242 20 21")
                  .value(),
              4242u);
    EXPECT_FALSE(QFProcfsText::startTimeOfStat("42 (short) S 1 2"));

    const QByteArray maps =
        "55d0c0a00000-55d0c0a20000 r--p 00000000 fd:01 1234 /usr/bin/prog\n"
        "55d0c0a20000-55d0c0a80000 r-xp 00020000 fd:01 1234 /usr/bin/prog\n"
        "7f0000000000-7f0000001000 rwxp 00000000 00:00 0 \n"
        "7f0000002000-7f0000003000 r-xp 00000000 fd:01 99 /tmp/with space/lib.so (deleted)\n"
        "7ffc00000000-7ffc00002000 r-xp 00000000 00:00 0                          [vdso]\n"
        "00400000-0040a000 r-xp 00000000 fd:01 77 /usr/bin/python3.11\n"
        "ffffffffff600000-ffffffffff601000 --xp 00000000 00:00 0                  [vsyscall]\n"
        "7ffe00000000-7ffe00001000 r-xp 00000000 00:00 0                          [uprobes]\n"
        "7f1000000000-7f1000001000 r-xp 00000000 00:00 0                          [anon:[vdso]]\n"
        "7f2000000000-7f2000001000 rwxp 00000000 00:00 0                          [stack]\n"
        "7f3000000000-7f3000001000 r-xs 00000000 00:01 4242 /memfd:jit (deleted)\n";
    const auto mappings = QFProcfsText::executableMappings(maps);
    ASSERT_TRUE(mappings);
    ASSERT_EQ(mappings.value().size(), 10u);
    // Named as map_files/ names it: a program loaded low shows padded addresses in maps only.
    EXPECT_EQ(mappings.value()[4].range, QByteArray("400000-40a000"));
    EXPECT_EQ(mappings.value()[0].range, QByteArray("55d0c0a20000-55d0c0a80000"));
    EXPECT_EQ(mappings.value()[0].path, QByteArray("/usr/bin/prog"));
    EXPECT_EQ(mappings.value()[2].path, QByteArray("/tmp/with space/lib.so (deleted)"));
    EXPECT_EQ(mappings.value()[3].path, QByteArray("[vdso]"));
    // Only the kernel's own names make kernel code; a name the process gave its memory cannot
    // wear one, and shared memory it made is a file to be judged.
    using Backing = QFProcfsText::Backing;
    const Backing backings[] = {
        Backing::File,   Backing::Anonymous, Backing::File,      Backing::Kernel,    Backing::File,
        Backing::Kernel, Backing::Kernel,    Backing::Anonymous, Backing::Anonymous, Backing::File};
    for (size_t i = 0; i < std::size(backings); ++i) {
        EXPECT_EQ(mappings.value()[i].backing, backings[i]) << mappings.value()[i].path.constData();
    }
    EXPECT_FALSE(QFProcfsText::executableMappings("garbage\n"));

    EXPECT_EQ(QFProcfsText::environmentNames(QByteArray("A=1\0LD_PRELOAD=x\0NOEQUALS\0\0", 26)),
              (QByteArrayList{"A", "LD_PRELOAD", "NOEQUALS"}));
    EXPECT_EQ(QFProcfsText::tracerPid("Name:\tx\nTracerPid:\t 17\n").value(), 17);
    EXPECT_FALSE(QFProcfsText::tracerPid("Name:\tx\n"));
}

} // namespace
