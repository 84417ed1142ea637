/** @brief Tests of the interactive task runner against real child programs. */
#include "helper/tasks/QFInteractiveTask.h"

#include "tests/helper/tasks/TaskRecorder.h"
#include "tests/support/Eventually.h"

#include <QDir>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <csignal>
#include <ctime>
#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <mutex>
#include <vector>

namespace {

using namespace std::chrono_literals;

const QString kEnd = TaskRecorder::end();
const QString kShell = QStringLiteral("/bin/sh");

struct TaskRun {
    std::shared_ptr<QFInteractiveTask> task;
    std::shared_ptr<TaskRecorder> recorder = std::make_shared<TaskRecorder>();

    explicit TaskRun(std::shared_ptr<QFInteractiveTask> created) : task(std::move(created)) {
        task->setDelegate(recorder);
        task->setTerminationTiming({2s, 50ms});
    }
    static TaskRun shell(const QString& script) {
        return TaskRun(QFInteractiveTask::create(kShell, {QStringLiteral("-c"), script}));
    }
    bool waitForEnd(std::chrono::milliseconds limit = 10s) const {
        return eventually([&] { return recorder->ends() == 1; }, limit);
    }
    bool waitForOutput(const QString& text, std::chrono::milliseconds limit = 10s) const {
        return eventually([&] { return recorder->events().join(QString()).contains(text); }, limit);
    }
};

TEST(QFInteractiveTaskTest, DeliversLinesThenEndThenTheUnterminatedRest) {
    TaskRun run = TaskRun::shell(QStringLiteral("printf 'a\\nb'; printf 'e\\n' >&2; exit 3"));
    run.task->startTask();
    ASSERT_TRUE(run.waitForEnd());
    ASSERT_TRUE(eventually([&] { return run.recorder->events().size() == 4; }));
    const QStringList events = run.recorder->events();
    EXPECT_TRUE(events.indexOf(QStringLiteral("a\n")) < events.indexOf(kEnd));
    EXPECT_TRUE(events.indexOf(QStringLiteral("e\n")) < events.indexOf(kEnd));
    EXPECT_EQ(events.last(), QStringLiteral("b"));
    EXPECT_EQ(run.task->terminationStatus(), 3);
    EXPECT_TRUE(run.task->terminated());
}

TEST(QFInteractiveTaskTest, OutputWrittenJustBeforeTheEndIsNotLost) {
    TaskRun run(
        QFInteractiveTask::create(QStringLiteral("/usr/bin/seq"), {QStringLiteral("20000")}));
    run.task->startTask();
    ASSERT_TRUE(run.waitForEnd());
    QString expected;
    for (int i = 1; i <= 20000; ++i) {
        expected += QString::number(i) + QLatin1Char('\n');
    }
    EXPECT_EQ(run.recorder->outputBeforeEnd(), expected);
}

TEST(QFInteractiveTaskTest, LongLinesArriveInPiecesOfAtMostTheBufferSize) {
    struct Case {
        const char* name;
        QString script;
        QString expected;
    };
    const std::vector<Case> cases = {
        {"ascii", QStringLiteral("head -c 150000 /dev/zero | tr '\\0' x; echo"),
         QString(150000, QLatin1Char('x')) + QLatin1Char('\n')},
        // One leading byte puts every buffer boundary inside a two-byte character.
        {"two-byte characters",
         QString::fromUtf8("printf a; yes \xc3\xa9 | head -n 70000 | tr -d '\\n'; echo"),
         QStringLiteral("a") + QString(70000, QChar(0xE9)) + QLatin1Char('\n')},
    };
    for (const Case& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        TaskRun run = TaskRun::shell(testCase.script);
        run.task->startTask();
        ASSERT_TRUE(run.waitForEnd());
        const QStringList events = run.recorder->events();
        ASSERT_GE(events.size(), 4); // at least three pieces and the end
        for (const QString& piece : events) {
            EXPECT_LE(piece.toUtf8().size(), QFBuffer::kDefaultSize);
            EXPECT_FALSE(piece.contains(QChar(QChar::ReplacementCharacter)));
        }
        EXPECT_EQ(run.recorder->outputBeforeEnd(), testCase.expected);
    }
}

/// Drives the line cutter directly with a small buffer.
class CutterTask : public QFInteractiveTask {
public:
    explicit CutterTask(qsizetype capacity)
        : QFInteractiveTask(Tag{}, QStringLiteral("/bin/true"), {}, std::nullopt, {}) {
        m_outputBuffer = std::make_unique<QFBuffer>(capacity);
    }
    void feed(const QByteArray& chunk) { appendAndProcessData(chunk, *m_outputBuffer, false); }
    void flush() { appendAndProcessData({}, *m_outputBuffer, true); }
};

TEST(QFInteractiveTaskTest, TheLineCutterNeverLosesOrSplitsCharacters) {
    struct Case {
        const char* name;
        std::vector<QByteArray> chunks;
        QStringList pieces;
    };
    const QString eAcute(QChar(0xE9));
    const QString grinning = QString::fromUtf8("\xf0\x9f\x98\x80");
    const std::vector<Case> cases = {
        {"lines across chunks",
         {"ab", "c\nde", "f\n"},
         {QStringLiteral("abc\n"), QStringLiteral("def\n")}},
        {"a line exactly the buffer size",
         {"abcdefg\n", "h"},
         {QStringLiteral("abcdefg\n"), QStringLiteral("h")}},
        {"a line longer than the buffer",
         {"0123456789AB\nC"},
         {QStringLiteral("01234567"), QStringLiteral("89AB\n"), QStringLiteral("C")}},
        {"a two-byte character on the boundary",
         {"aaaaaaa\xc3\xa9\n"},
         {QStringLiteral("aaaaaaa"), eAcute + QStringLiteral("\n")}},
        {"a four-byte character on the boundary, fed byte by byte",
         {"a", "a", "a", "a", "a", "\xf0", "\x9f", "\x98", "\x80", "b"},
         {QStringLiteral("aaaaa"), grinning + QStringLiteral("b")}},
        {"many chunks at once",
         {"x\ny\nzzzzzzzzzzzzzzzzz"},
         {QStringLiteral("x\n"), QStringLiteral("y\n"), QStringLiteral("zzzzzzzz"),
          QStringLiteral("zzzzzzzz"), QStringLiteral("z")}},
    };
    for (const Case& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        const auto task = std::make_shared<CutterTask>(8);
        const auto recorder = std::make_shared<TaskRecorder>();
        task->setDelegate(recorder);
        for (const QByteArray& chunk : testCase.chunks) {
            task->feed(chunk);
        }
        task->flush();
        EXPECT_EQ(recorder->events(), testCase.pieces);
    }

    // Bytes that never form a character still come out, each piece within the buffer size.
    const auto task = std::make_shared<CutterTask>(8);
    const auto recorder = std::make_shared<TaskRecorder>();
    task->setDelegate(recorder);
    task->feed(QByteArray("\xf8\xf9\xfa\xfb\xfc\xfd\xfe\xff\xf0\xf1\xf2\n"));
    task->flush();
    const QString all = recorder->events().join(QString());
    EXPECT_EQ(all.count(QChar(QChar::ReplacementCharacter)) + all.count(QLatin1Char('\n')),
              all.size());
    EXPECT_TRUE(all.endsWith(QLatin1Char('\n')));
    EXPECT_GE(all.size(), 9);
}

TEST(QFInteractiveTaskTest, MalformedTextIsDecodedWithReplacementsNotDropped) {
    TaskRun run =
        TaskRun::shell(QStringLiteral("printf 'ok \\377 bad\\n'; printf 'x\\000y\\n'; echo next"));
    run.task->startTask();
    ASSERT_TRUE(run.waitForEnd());
    const QString replacement(QChar::ReplacementCharacter);
    EXPECT_EQ(run.recorder->events(),
              (QStringList{QStringLiteral("ok ") + replacement + QStringLiteral(" bad\n"),
                           QStringLiteral("x") + replacement + QStringLiteral("y\n"),
                           QStringLiteral("next\n"), kEnd}));
}

TEST(QFInteractiveTaskTest, StartFailuresReportTheEndWithStatusMinusOne) {
    QTemporaryDir folder;
    ASSERT_TRUE(folder.isValid());
    const QString file = folder.filePath(QStringLiteral("file"));
    ASSERT_TRUE(QFile(file).open(QIODevice::WriteOnly));
    struct Case {
        const char* name;
        QString program;
        QString workingDirectory;
        bool terminateFirst;
    };
    const std::vector<Case> cases = {
        {"terminated before start", QStringLiteral("/bin/true"), {}, true},
        {"missing working folder", QStringLiteral("/bin/true"),
         folder.filePath(QStringLiteral("no")), false},
        {"working folder is a file", QStringLiteral("/bin/true"), file, false},
        {"missing program", folder.filePath(QStringLiteral("missing")), {}, false},
        {"program not executable", file, {}, false},
    };
    for (const Case& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        TaskRun run(QFInteractiveTask::create(testCase.program, {}, std::nullopt,
                                              testCase.workingDirectory));
        if (testCase.terminateFirst) {
            run.task->terminateTask();
        }
        run.task->startTask();
        ASSERT_TRUE(run.waitForEnd());
        EXPECT_EQ(run.recorder->events(), QStringList{kEnd});
        EXPECT_EQ(run.task->terminationStatus(), -1);
        EXPECT_EQ(run.task->processIdentifier(), 0);
        EXPECT_FALSE(run.task->writeString(QStringLiteral("x\n")));
    }
}

TEST(QFInteractiveTaskTest, RunsInItsWorkingFolderWithTheGivenEnvironment) {
    QTemporaryDir folder;
    ASSERT_TRUE(folder.isValid());
    const QString canonical = QDir(folder.path()).canonicalPath();
    TaskRun inFolder(
        QFInteractiveTask::create(QStringLiteral("/bin/pwd"), {}, std::nullopt, canonical));
    inFolder.task->startTask();
    ASSERT_TRUE(inFolder.waitForEnd());
    EXPECT_EQ(inFolder.recorder->outputBeforeEnd(), canonical + QLatin1Char('\n'));

    // A given environment is the whole environment.
    TaskRun given(QFInteractiveTask::create(
        QStringLiteral("/usr/bin/env"), {},
        QMap<QString, QString>{{QStringLiteral("ONLY"), QStringLiteral("this")}}));
    given.task->startTask();
    ASSERT_TRUE(given.waitForEnd());
    EXPECT_EQ(given.recorder->outputBeforeEnd(), QStringLiteral("ONLY=this\n"));

    // Without one, the helper's own is inherited.
    qputenv("QF_TASK_TEST_VARIABLE", "inherited");
    TaskRun inherited = TaskRun::shell(QStringLiteral("echo $QF_TASK_TEST_VARIABLE"));
    inherited.task->startTask();
    ASSERT_TRUE(inherited.waitForEnd());
    qunsetenv("QF_TASK_TEST_VARIABLE");
    EXPECT_EQ(inherited.recorder->outputBeforeEnd(), QStringLiteral("inherited\n"));
}

TEST(QFInteractiveTaskTest, WritesReachStandardInputOnlyWhileTheProgramRuns) {
    TaskRun run(QFInteractiveTask::create(QStringLiteral("/bin/cat")));
    EXPECT_FALSE(run.task->writeString(QStringLiteral("early\n")));
    run.task->startTask();
    ASSERT_TRUE(eventually([&] { return run.task->writeString(QStringLiteral("hello\n")); }));
    ASSERT_TRUE(run.waitForOutput(QStringLiteral("hello\n")));
    run.task->terminateTask();
    ASSERT_TRUE(run.waitForEnd());
    EXPECT_EQ(run.task->terminationStatus(), SIGTERM);
    EXPECT_FALSE(run.task->writeString(QStringLiteral("late\n")));
}

TEST(QFInteractiveTaskTest, WritingToAClosedInputFailsWithoutEndingTheCaller) {
    TaskRun run = TaskRun::shell(QStringLiteral("exec 0<&-; echo closed; exec sleep 30"));
    run.task->startTask();
    ASSERT_TRUE(run.waitForOutput(QStringLiteral("closed\n")));
    // Without care this raises SIGPIPE, whose default action would end this test program.
    EXPECT_FALSE(run.task->writeString(QStringLiteral("nobody reads this\n")));
    EXPECT_FALSE(run.task->terminated());
    run.task->terminateTask();
    ASSERT_TRUE(run.waitForEnd());
}

TEST(QFInteractiveTaskTest, AProgramIgnoringTheTerminationSignalIsKilledAfterTheGracePeriod) {
    TaskRun run = TaskRun::shell(QStringLiteral("trap '' TERM; echo ready; exec sleep 30"));
    run.task->setTerminationTiming({20s, 25ms});
    run.task->startTask();
    ASSERT_TRUE(run.waitForOutput(QStringLiteral("ready\n")));
    const auto start = std::chrono::steady_clock::now();
    run.task->terminateTaskWithTimeout(3);
    ASSERT_TRUE(run.waitForEnd());
    EXPECT_GE(std::chrono::steady_clock::now() - start, 4 * 25ms); // T + 1 passes
    EXPECT_EQ(run.task->terminationStatus(), SIGKILL);
    EXPECT_TRUE(run.task->terminating());
}

TEST(QFInteractiveTaskTest, AProgramEndingWithinTheGracePeriodIsNotKilled) {
    TaskRun run(QFInteractiveTask::create(QStringLiteral("/bin/sleep"), {QStringLiteral("30")}));
    run.task->setTerminationTiming({2s, 100ms});
    run.task->startTask();
    ASSERT_TRUE(eventually([&] { return run.task->processIdentifier() != 0; }));
    run.task->terminateTask();
    ASSERT_TRUE(run.waitForEnd());
    EXPECT_EQ(run.task->terminationStatus(), SIGTERM);
}

TEST(QFInteractiveTaskTest, ASecondTerminationRequestSendsNoSecondSignal) {
    TaskRun run =
        TaskRun::shell(QStringLiteral("n=0; trap 'n=$((n+1)); echo term $n' TERM; echo ready; "
                                      "while :; do sleep 0.02 & wait $!; done"));
    run.task->startTask();
    ASSERT_TRUE(run.waitForOutput(QStringLiteral("ready\n")));
    run.task->terminateTaskWithTimeout(20);
    ASSERT_TRUE(run.waitForOutput(QStringLiteral("term 1\n")));
    run.task->terminateTaskWithTimeout(20);
    run.task->terminateTask();
    ASSERT_TRUE(run.waitForEnd());
    EXPECT_FALSE(run.recorder->events().join(QString()).contains(QStringLiteral("term 2")));
    EXPECT_EQ(run.task->terminationStatus(), SIGKILL);
}

TEST(QFInteractiveTaskTest, ChildrenStartWithAnEmptySignalMaskAndDefaultDispositions) {
    // The helper blocks its stop signals in every thread and the task thread inherits the mask.
    sigset_t blocked;
    sigemptyset(&blocked);
    sigaddset(&blocked, SIGTERM);
    sigaddset(&blocked, SIGINT);
    sigset_t previousMask;
    pthread_sigmask(SIG_BLOCK, &blocked, &previousMask);
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    struct sigaction previousAction {};
    sigaction(SIGINT, &ignore, &previousAction);

    TaskRun run(QFInteractiveTask::create(QStringLiteral("/bin/grep"),
                                          {QStringLiteral("-E"), QStringLiteral("^Sig(Blk|Ign):"),
                                           QStringLiteral("/proc/self/status")}));
    run.task->startTask();
    sigaction(SIGINT, &previousAction, nullptr);
    pthread_sigmask(SIG_SETMASK, &previousMask, nullptr);

    ASSERT_TRUE(run.waitForEnd());
    const QStringList lines = run.recorder->outputBeforeEnd().split(QLatin1Char('\n'));
    ASSERT_EQ(lines.size(), 3);
    EXPECT_EQ(lines[0], QStringLiteral("SigBlk:\t0000000000000000"));
    ASSERT_TRUE(lines[1].startsWith(QStringLiteral("SigIgn:\t")));
    // glibc's posix_spawn leaves its own two internal signals (32, 33) ignored; every standard
    // signal must be back at its default.
    bool parsed = false;
    const qulonglong ignored = lines[1].mid(8).toULongLong(&parsed, 16);
    ASSERT_TRUE(parsed);
    EXPECT_EQ(ignored & 0x7fffffffULL, 0ULL);
}

TEST(QFInteractiveTaskTest, ChildrenInheritOnlyTheirStandardStreams) {
    // A descriptor opened without close-on-exec, as a library might.
    const int leaked = ::open("/dev/null", O_RDONLY);
    ASSERT_GE(leaked, 0);
    TaskRun run(QFInteractiveTask::create(QStringLiteral("/bin/ls"),
                                          {QStringLiteral("-1"), QStringLiteral("/proc/self/fd")}));
    run.task->startTask();
    ASSERT_TRUE(run.waitForEnd());
    ::close(leaked);
    // 3 is the folder that ls itself reads.
    EXPECT_EQ(run.recorder->outputBeforeEnd(), QStringLiteral("0\n1\n2\n3\n"));
}

TEST(QFInteractiveTaskTest, ClosedOutputStreamsAreNotPolledWhileTheProgramRuns) {
    TaskRun run = TaskRun::shell(QStringLiteral("exec >&- 2>&-; sleep 0.5"));
    timespec before{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &before);
    run.task->startTask();
    ASSERT_TRUE(run.waitForEnd());
    timespec after{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &after);
    const double spent = static_cast<double>(after.tv_sec - before.tv_sec) +
                         static_cast<double>(after.tv_nsec - before.tv_nsec) / 1e9;
    // A loop that kept reading the ended streams would burn the whole half second.
    EXPECT_LT(spent, 0.25);
    EXPECT_EQ(run.task->terminationStatus(), 0);
}

TEST(QFInteractiveTaskTest, OutputWithoutADelegateIsConsumed) {
    const std::shared_ptr<QFInteractiveTask> task =
        QFInteractiveTask::create(QStringLiteral("/usr/bin/seq"), {QStringLiteral("100000")});
    task->startTask();
    ASSERT_TRUE(eventually([&] { return task->terminated(); }, 10s));
    EXPECT_EQ(task->terminationStatus(), 0);
}

} // namespace
