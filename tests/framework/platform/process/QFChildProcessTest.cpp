/** @brief Tests of the child-process layer: signals through the pidfd, reaping, descriptors. */
#include "framework/platform/process/QFChildProcess.h"

#include "tests/support/Eventually.h"
#include "tests/support/system/processes/RequireRoot.h"

#include <QFile>

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <unistd.h>

namespace {

// Starts real programs and checks what the parent can learn and do at each stage: running, ended
// but not reaped, reaped, destroyed. A Spec goes into spawn, which gives back either an owned
// child or an error, and the child's status stays empty until waitForExit collects it. Later tests
// cover the pipes that carry a child's output, and the ids and capabilities of a child run as
// another account, which need root.
std::unique_ptr<QFChildProcess> spawnSleep() {
    QFChildProcess::Spec spec;
    spec.program = QStringLiteral("/bin/sleep");
    spec.arguments = {QStringLiteral("30")};
    QFResult<std::unique_ptr<QFChildProcess>> spawned = QFChildProcess::spawn(spec);
    // The error is dropped here; callers check for null before they use the child.
    return spawned ? std::move(spawned).value() : nullptr;
}

TEST(QFChildProcessTest, SignalsStopReachingTheProcessOnceItIsReaped) {
    std::unique_ptr<QFChildProcess> child = spawnSleep();
    ASSERT_TRUE(child);
    EXPECT_TRUE(child->isRunning());
    EXPECT_EQ(child->exitStatus(), std::nullopt);
    EXPECT_TRUE(child->signal(SIGTERM));
    // For a child killed by a signal the status is the signal's number, so endedBySignal is what
    // marks it as a signal.
    EXPECT_EQ(child->waitForExit(), SIGTERM);
    EXPECT_EQ(child->exitStatus(), SIGTERM);
    EXPECT_TRUE(child->endedBySignal());
    EXPECT_FALSE(child->isRunning());
    // The identifier may belong to another process by now; the pidfd never reaches it.
    EXPECT_FALSE(child->signal(SIGKILL));
    // Waiting again returns the stored status, though there is nothing left to reap.
    EXPECT_EQ(child->waitForExit(), SIGTERM);
}

TEST(QFChildProcessTest, AnEndedButUnreapedProcessIsNotRunning) {
    QFChildProcess::Spec spec;
    spec.program = QStringLiteral("/bin/true");
    QFResult<std::unique_ptr<QFChildProcess>> spawned = QFChildProcess::spawn(spec);
    ASSERT_TRUE(spawned);
    const std::unique_ptr<QFChildProcess>& child = spawned.value();
    ASSERT_TRUE(eventually([&] { return !child->isRunning(); }));
    // Seeing that the process has ended doesn't reap it, so there is no status before the wait.
    EXPECT_EQ(child->exitStatus(), std::nullopt);
    EXPECT_EQ(child->waitForExit(), 0);
    EXPECT_FALSE(child->endedBySignal());
}

TEST(QFChildProcessTest, DestroyingARunningChildKillsAndReapsIt) {
    std::unique_ptr<QFChildProcess> child = spawnSleep();
    ASSERT_TRUE(child);
    // Kept aside because the object that knows the pid is gone after the reset.
    const pid_t pid = child->pid();
    child.reset();
    // A zombie would still answer; a reaped process is gone.
    EXPECT_EQ(::kill(pid, 0), -1);
    EXPECT_EQ(errno, ESRCH);
}

TEST(QFChildProcessTest, StartErrorsNameTheProgram) {
    QFChildProcess::Spec spec;
    spec.program = QStringLiteral("/nonexistent/program");
    QFResult<std::unique_ptr<QFChildProcess>> missing = QFChildProcess::spawn(spec);
    ASSERT_FALSE(missing);
    // The failure comes back from spawn itself, not later as the exit status of a child.
    EXPECT_EQ(missing.error().code, ENOENT);
    EXPECT_TRUE(missing.error().message.startsWith(QStringLiteral("spawn /nonexistent/program: ")));

    spec.program = QStringLiteral("/bin/true");
    // The program exists this time, so only the folder can make the start fail.
    spec.workingDirectory = QStringLiteral("/nonexistent/folder");
    EXPECT_FALSE(QFChildProcess::spawn(spec));
}

TEST(QFChildProcessTest, PipeEndsNeverTakeTheStandardStreams) {
    // With standard input closed the kernel hands out 0 next; such an end would be overwritten
    // when another pipe is placed on the child's standard input.
    const int savedInput = ::fcntl(STDIN_FILENO, F_DUPFD_CLOEXEC, 3);
    // The copy is asked for at 3 or above, which keeps it clear of the standard streams.
    ASSERT_GE(savedInput, 0);
    ::close(STDIN_FILENO);
    // Made while descriptor 0 is free. The result is checked only after standard input is
    // restored, so a failed check can't leave the test program without it.
    QFResult<QFChildProcess::Pipe> pipe = QFChildProcess::makePipe();
    ::dup2(savedInput, STDIN_FILENO);
    ::close(savedInput);
    ASSERT_TRUE(pipe);
    EXPECT_GT(pipe.value().readEnd.get(), STDERR_FILENO);
    EXPECT_GT(pipe.value().writeEnd.get(), STDERR_FILENO);
    for (const int fd : {pipe.value().readEnd.get(), pipe.value().writeEnd.get()}) {
        // An end inherited by some other child would keep the pipe open and hold back the reader's
        // end of file.
        EXPECT_TRUE(::fcntl(fd, F_GETFD) & FD_CLOEXEC);
    }
}

/// The fields of /proc/self/status as the child reads them (white space made single spaces).
QMap<QString, QString> statusOfChild(const QFChildProcess::Account& account, QString* problem) {
    QFResult<QFChildProcess::Pipe> made = QFChildProcess::makePipe();
    if (!made) {
        return {};
    }
    QFChildProcess::Pipe output = std::move(made).value();
    QFChildProcess::Spec spec;
    spec.program = QStringLiteral("/bin/cat");
    // cat opens this path itself, so "self" is the child, after its ids and capabilities were set.
    spec.arguments = {QStringLiteral("/proc/self/status")};
    spec.standardOutput = output.writeEnd.get();
    spec.workingDirectory = QStringLiteral("/");
    spec.account = account;
    QFResult<std::unique_ptr<QFChildProcess>> child = QFChildProcess::spawn(spec);
    if (!child) {
        *problem = child.error().message;
        return {};
    }
    // While the parent holds a write end, the read below would never reach end of file.
    output.writeEnd.reset();
    // Read before waiting: a child whose output filled the pipe would block, and a wait would then
    // never return.
    const QByteArray text = QFChildProcess::readToEnd(output.readEnd.get());
    child.value()->waitForExit();
    QMap<QString, QString> fields;
    for (const QByteArray& line : text.split('\n')) {
        const qsizetype colon = line.indexOf(':');
        // Skips the empty piece after the last newline and any line without a name.
        if (colon > 0) {
            fields.insert(QString::fromUtf8(line.left(colon)),
                          QString::fromUtf8(line.mid(colon + 1)).simplified());
        }
    }
    return fields;
}

TEST(QFChildProcessTest, AChildRunAsAnAccountHasItsIdsNoOtherGroupAndOnlyTheKeptCapability) {
    REQUIRE_ROOT() << "changing the user needs root";
    // The mask is hexadecimal with one bit per capability: CAP_NET_ADMIN is number 12, and 1
    // shifted left by 12 is 0x1000.
    const struct {
        const char* name;
        bool networkAdministration;
        const char* capabilities;
    } rows[] = {{"none kept", false, "0000000000000000"},
                {"network administration", true, "0000000000001000"}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        QString problem;
        // The user and group ids differ so that swapping them would show.
        const QMap<QString, QString> status =
            statusOfChild({65534, 65533, row.networkAdministration}, &problem);
        ASSERT_FALSE(status.isEmpty()) << problem.toStdString();
        // The four numbers are the real, effective, saved and file system ids; one left at 0 would
        // still carry root's identity.
        EXPECT_EQ(status.value(QStringLiteral("Uid")), QStringLiteral("65534 65534 65534 65534"));
        EXPECT_EQ(status.value(QStringLiteral("Gid")), QStringLiteral("65533 65533 65533 65533"));
        EXPECT_EQ(status.value(QStringLiteral("Groups")), QString());
        // The ambient set carries a capability through the exec of an ordinary program by a user
        // other than root; the bounding set limits what a later exec could gain.
        for (const char* set : {"CapEff", "CapPrm", "CapBnd", "CapAmb"}) {
            EXPECT_EQ(status.value(QString::fromLatin1(set)), QLatin1String(row.capabilities))
                << set;
        }
    }
}

TEST(QFChildProcessTest, AChildThatCannotStartAsItsAccountIsAnErrorNamingTheProgram) {
    REQUIRE_ROOT() << "changing the user needs root";
    QFChildProcess::Spec spec;
    spec.program = QStringLiteral("/nonexistent/program");
    // With an account set, the missing program must still be reported by spawn as ENOENT, as it is
    // without one.
    spec.account = QFChildProcess::Account{65534, 65534, false};
    QFResult<std::unique_ptr<QFChildProcess>> missing = QFChildProcess::spawn(spec);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().code, ENOENT);
    EXPECT_TRUE(missing.error().message.startsWith(QStringLiteral("spawn /nonexistent/program")));
}

} // namespace
