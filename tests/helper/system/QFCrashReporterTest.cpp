/*
 * Tests what becomes of a crash: a forked child enables the reporter and dies, and the parent then
 * asks the helper for the report through its checkForCrashReport command. Two more tests put
 * damaged or foreign content at the report's path themselves and expect the same answer as when
 * there is no report. The fixture gives each test its own temporary root and helper, and gathers
 * log text in a list guarded by a lock. The last test needs neither child nor helper: it parses
 * stored bytes and compares the text made from them.
 */
#include "framework/platform/crash/QFCrashReporter.h"

#include "framework/core/QFLog.h"
#include "framework/core/QFPaths.h"
#include "framework/platform/crash/QFCrashReport.h"
#include "helper/service/QFTolvaneHelper.h"

#include "tests/support/Eventually.h"
#include "tests/support/system/files/TemporaryRoot.h"
#include "tests/support/system/files/UntrustedItem.h"
#include "tests/support/system/processes/RequireRoot.h"

#include <QFile>

#include <gtest/gtest.h>

#include <climits>
#include <csignal>
#include <cstdlib>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <mutex>

namespace {

const QString kStatusKey = QStringLiteral("status");
// Compared as a whole map, so a reply that also carried a "report" key would not match.
const QVariantMap kNoReport{{kStatusKey, QStringLiteral("OK")},
                            {QStringLiteral("reportAvailable"), false}};

// Recurses until the stack runs out (the limit is never reached); the volatile frame keeps the
// calls from being folded into a loop.
int overflowStack(int depth, int limit) {
    volatile char frame[1024];
    frame[0] = char(depth);
    if (depth == limit) {
        return frame[0];
    }
    // The addition after the call needs this frame again. At 1 KiB or more per frame, a stack of 8
    // MiB ends within about 8,000 calls, far short of INT_MAX.
    return overflowStack(depth + 1, limit) + frame[0];
}

class QFCrashReporterTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The sink captures this fixture, so TearDown has to take it out before the members it
        // writes to are destroyed.
        QFLog::setSink([this](QFLog::Level, const QString&, const QString& text) {
            std::scoped_lock lock(m_logLock);
            m_log.append(text);
        });
    }
    void TearDown() override { QFLog::setSink({}); }

    /// Forks a child that enables a reporter on the helper's state folder and then runs `crash`;
    /// the signal that ended the child, or none when it ended otherwise or did not end in time.
    static std::optional<int> crashChild(const std::function<void()>& crash) {
        const pid_t child = ::fork();
        if (child == 0) {
            const rlimit noCore{0, 0};
            ::setrlimit(RLIMIT_CORE, &noCore); // the test leaves no core file behind
            QFCrashReporter reporter;
            // The child leaves through _exit on every path, so it runs neither the test program's
            // exit handlers nor the fixture's destructors, which belong to the parent. Status 3
            // means the reporter could not be enabled, 4 that `crash` returned.
            if (reporter.enableCrashReporter().failed()) {
                ::_exit(3);
            }
            crash();
            ::_exit(4);
        }
        int status = 0;
        // With WNOHANG, waitpid returns 0 while the child still runs, so the condition turns true
        // only once the child has been reaped. A child that hangs is killed and reaped below.
        const bool ended = eventually([&] { return ::waitpid(child, &status, WNOHANG) == child; },
                                      std::chrono::seconds(30));
        if (!ended) {
            ::kill(child, SIGKILL);
            ::waitpid(child, &status, 0);
            return std::nullopt;
        }
        EXPECT_TRUE(WIFSIGNALED(status)) << "exit status " << WEXITSTATUS(status);
        return WIFSIGNALED(status) ? std::optional<int>(WTERMSIG(status)) : std::nullopt;
    }

    QVariantMap checkForCrashReport() {
        // Calls the handler directly, with no channel and no running service. A command answered
        // without a map becomes an empty map here, which differs from kNoReport and so cannot pass
        // for "no report".
        return m_helper->processCommand(QStringLiteral("checkForCrashReport"), {}, nullptr)
            .value_or(QVariantMap{});
    }
    // A new reporter is made just to ask for the path; the test relies on it naming the same file
    // the child's reporter wrote.
    QString reportPath() const { return QFCrashReporter().reportPath(); }
    // Returns a copy taken under the lock. The mutex is not recursive, so a caller must not hold
    // m_logLock already.
    QStringList log() {
        std::scoped_lock lock(m_logLock);
        return m_log;
    }

    // Declared before m_helper, whose initializer takes the socket path from it; the root
    // therefore also outlives the helper.
    TemporaryRoot m_root;
    std::shared_ptr<QFTolvaneHelper> m_helper = QFTolvaneHelper::create(
        {m_root.file(QStringLiteral("helper.socket")), std::chrono::milliseconds(60'000)});
    std::mutex m_logLock; // guards m_log
    QStringList m_log;
};

TEST_F(QFCrashReporterTest, CrashOfAChildIsReportedOnceThenGone) {
    struct Case {
        const char* name;
        int signal;
        const char* signalName;
        std::function<void()> crash;
    };
    const std::vector<Case> cases = {
        {"null write", SIGSEGV, "SIGSEGV",
         [] {
             // The pointer itself is volatile too, so the compiler must load it and cannot treat
             // the store as a known null write and drop it.
             volatile int* volatile nowhere = nullptr;
             *nowhere = 1;
         }},
        {"stack overflow", SIGSEGV, "SIGSEGV", [] { overflowStack(0, INT_MAX); }},
        {"abort", SIGABRT, "SIGABRT", [] { std::abort(); }},
        {"raise SIGSEGV", SIGSEGV, "SIGSEGV", [] { ::raise(SIGSEGV); }},
        {"raise SIGBUS", SIGBUS, "SIGBUS", [] { ::raise(SIGBUS); }},
        {"raise SIGILL", SIGILL, "SIGILL", [] { ::raise(SIGILL); }},
        {"raise SIGFPE", SIGFPE, "SIGFPE", [] { ::raise(SIGFPE); }},
        {"raise SIGTRAP", SIGTRAP, "SIGTRAP", [] { ::raise(SIGTRAP); }},
    };
    EXPECT_EQ(checkForCrashReport(), kNoReport);
    for (const Case& crash : cases) {
        SCOPED_TRACE(crash.name);
        EXPECT_EQ(crashChild(crash.crash), std::optional<int>(crash.signal))
            << "the child must still die of its own signal";

        // lstat does not follow a symbolic link, so a link at the report's name would fail the
        // regular-file check.
        struct stat status {};
        ASSERT_EQ(::lstat(QFile::encodeName(reportPath()).constData(), &status), 0);
        EXPECT_TRUE(S_ISREG(status.st_mode));
        // The mask keeps the set-ID and sticky bits as well, so none of them may be set beside
        // 0600.
        EXPECT_EQ(status.st_mode & 07777, 0600u);
        EXPECT_EQ(status.st_uid, ::geteuid());
        EXPECT_FALSE(QFile::exists(QFileInfo(reportPath()).path() + QLatin1Char('/') +
                                   QLatin1String(QFCrashReporter::kPartialFileName)));

        const QVariantMap reply = checkForCrashReport();
        EXPECT_EQ(reply.value(kStatusKey), QStringLiteral("OK"));
        EXPECT_EQ(reply.value(QStringLiteral("reportAvailable")), true);
        const QString report = reply.value(QStringLiteral("report")).toString();
        // For the raised SIGFPE this looks for "SIGFPE (signal 8)".
        EXPECT_TRUE(report.contains(QStringLiteral("%1 (signal %2)")
                                        .arg(QLatin1String(crash.signalName))
                                        .arg(crash.signal)))
            << report.toStdString();
        EXPECT_TRUE(report.contains(QStringLiteral("\n0   "))) << "no backtrace frames";
        // Only this case has a fault address known beforehand: a stack overflow faults wherever
        // the stack ended, and the others come from no memory access.
        if (QLatin1String(crash.name) == QLatin1String("null write")) {
            EXPECT_TRUE(report.contains(QStringLiteral("Fault Address:   0x0000000000000000")));
        }
        EXPECT_EQ(checkForCrashReport(), kNoReport) << "handed out once";
        EXPECT_FALSE(QFile::exists(reportPath()));
    }
}

TEST_F(QFCrashReporterTest, UnreadableReportsArePurgedAndAnsweredFalse) {
    // A report that parses; "cut short" and "bad signal" are made from it, so each is refused for
    // its one change alone.
    const QByteArray whole = QByteArray(QFCrashReport::kHeaderLine) +
                             "\nProgram: helper\nProcess: 12\nTime: 1700000000\n"
                             "Signal: 11 SIGSEGV\nCode: 1\nAddress: 0x0000000000000000\n"
                             "Backtrace:\nhelper(+0x10)[0x5555]\n" +
                             QFCrashReport::kEndLine + '\n';
    struct Case {
        const char* name;
        QByteArray content;
        const char* logged;
    };
    // Cutting 20 bytes takes the final newline and reaches into the end line. The oversized file
    // is one byte over the limit and fails while loading, before parsing, hence its different
    // message.
    const std::vector<Case> cases = {
        {"garbage", "\x01\x02 not a report", "Could not parse crash report"},
        {"cut short", whole.left(whole.size() - 20), "Could not parse crash report"},
        {"bad signal", QByteArray(whole).replace("11 SIGSEGV", "x SIGSEGV"),
         "Could not parse crash report"},
        {"too large", QByteArray(QFCrashReporter::kReportSizeLimit + 1, 'x'),
         "Could not load crash report: "},
    };
    ASSERT_TRUE(QFCrashReport::reportWithData(whole).ok()) << "the table's base report parses";
    for (const Case& broken : cases) {
        SCOPED_TRACE(broken.name);
        QFile file(reportPath());
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        ASSERT_EQ(file.write(broken.content), broken.content.size());
        // Closing flushes QFile's buffer, so the helper finds the whole content on disk.
        file.close();
        EXPECT_EQ(checkForCrashReport(), kNoReport);
        EXPECT_FALSE(QFile::exists(reportPath())) << "purged";
        // Exactly one match is expected, and three cases share a message, so the log is emptied
        // after each round. log() must have released the lock before it is taken again below.
        EXPECT_TRUE(log().filter(QLatin1String(broken.logged)).size() == 1)
            << log().join(QLatin1Char('\n')).toStdString();
        std::scoped_lock lock(m_logLock);
        m_log.clear();
    }
}

// Any client may ask for the pending report, without an authorization: what is handed out comes
// only from a report the helper wrote itself, never from a user's file or another file of root's
// (a hard link to the shadow file) that a folder others could write once left at its name.
TEST_F(QFCrashReporterTest, OnlyAReportOfTheHelpersOwnIsHandedOut) {
    REQUIRE_ROOT() << "needs root to make files of other users";
    using namespace std::chrono_literals;
    // Well formed, with a line in the style of the shadow file as its backtrace: parsing would
    // accept it, so a refusal has to come from the file it lies in.
    const QByteArray report = QByteArray(QFCrashReport::kHeaderLine) +
                              "\nProgram: helper\nProcess: 12\nTime: 1700000000\n"
                              "Signal: 11 SIGSEGV\nCode: 1\nAddress: 0x0000000000000000\n"
                              "Backtrace:\nroot:$y$secret:19000:0:99999:7:::\n" +
                              QFCrashReport::kEndLine + '\n';
    ASSERT_TRUE(QFCrashReport::reportWithData(report).ok());
    for (const UntrustedItem::Kind kind : UntrustedItem::kAll) {
        // Clears this name before each kind, so nothing left there by one round affects the next.
        QFile::remove(reportPath() + QStringLiteral(".untrusted"));
        const UntrustedItem item(kind, reportPath(), m_root.file(QStringLiteral("elsewhere")),
                                 report);
        SCOPED_TRACE(item.name().toStdString());
        ASSERT_EQ(item.failure(), QString());
        QVariantMap reply;
        // The time limit turns a check that blocks on the item, as opening a FIFO without a writer
        // can, into a failure.
        EXPECT_TRUE(endsWithin(
            10s, [&] { reply = checkForCrashReport(); }, item));
        EXPECT_EQ(reply, kNoReport);
        EXPECT_TRUE(item.leftOutsideAlone());
    }
}

TEST(QFCrashReportTest, ParsesTheStoredFormAndFormatsIt) {
    // Time 0 gives a fixed date in UTC, whatever the machine's time zone. The address needs more
    // than 32 bits: cut to 32 it would read 0xdeadbeef and fail.
    const QByteArray stored = QByteArray(QFCrashReport::kHeaderLine) +
                              "\nProgram: com.ostrelle.PathmoorHelper\nProcess: 4242\n"
                              "Time: 0\nSignal: 7 SIGBUS\nCode: 2\n"
                              "Address: 0x00007f00deadbeef\nBacktrace:\n"
                              "helper(main+0x10)[0x5555]\n/lib/libc.so.6(+0x2)[0x7f00]\n" +
                              QFCrashReport::kEndLine + '\n';
    const QFResult<QFCrashReport> report = QFCrashReport::reportWithData(stored);
    ASSERT_TRUE(report.ok()) << report.error().message.toStdString();
    EXPECT_EQ(report.value().processID(), 4242);
    EXPECT_EQ(report.value().signalNumber(), 7);
    EXPECT_EQ(report.value().signalName(), QStringLiteral("SIGBUS"));
    EXPECT_EQ(report.value().address(), 0x00007f00deadbeefULL);
    EXPECT_EQ(report.value().backtrace().size(), 2);
    // Compares the entire text, so the column widths, the zero-padded address and the frame
    // numbers counted from 0 are all fixed here.
    EXPECT_EQ(report.value().textValue(),
              QStringLiteral("Program:         com.ostrelle.PathmoorHelper\n"
                             "Process:         4242\n"
                             "Date/Time:       1970-01-01 00:00:00 UTC\n"
                             "Exception Type:  SIGBUS (signal 7)\n"
                             "Exception Code:  2\n"
                             "Fault Address:   0x00007f00deadbeef\n"
                             "\n"
                             "Backtrace:\n"
                             "0   helper(main+0x10)[0x5555]\n"
                             "1   /lib/libc.so.6(+0x2)[0x7f00]\n"));
}

} // namespace
