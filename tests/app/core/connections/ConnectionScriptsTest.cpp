// The connections' scripts and the quit: a script runs to its own end while the application runs;
// from the quit on, one running is ended at once with whatever it started (deaf to SIGTERM or
// not), and one started afterwards runs until the quit's allowance has passed.
#include "app/core/connections/ConnectionScripts.h"
#include "tests/support/Eventually.h"
#include "tests/support/system/files/TemporaryRoot.h"

#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>

#include <gtest/gtest.h>

#include <future>

namespace {

using namespace std::chrono_literals;

class ConnectionScriptsTest : public ::testing::Test {
protected:
    void TearDown() override { ConnectionScripts::runToTheirEnd(); }

    /// A script in the test's folder with `body`; its path.
    QString script(const QString& name, const QByteArray& body) {
        const QString path = m_root.file(name);
        QFile file(path);
        EXPECT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(body);
        return path;
    }
    /// Whether `pid` is there and not yet a zombie.
    static bool isRunning(qint64 pid) {
        QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
        if (pid <= 0 || !stat.open(QIODevice::ReadOnly)) {
            return false;
        }
        const QByteArray line = stat.readAll();
        const qsizetype state = line.lastIndexOf(')') + 2;
        return state < line.size() && line.at(state) != 'Z';
    }
    /// The process ids a script wrote to `file` (its own, then its child's) once it has.
    QList<qint64> idsIn(const QString& file) {
        if (!eventually([&] { return QFileInfo::exists(file); }, 10s)) {
            return {};
        }
        QFile ids(file);
        EXPECT_TRUE(ids.open(QIODevice::ReadOnly));
        QList<qint64> found;
        for (const QString& id : QString::fromUtf8(ids.readAll()).split(QLatin1Char(' '))) {
            found.append(id.trimmed().toLongLong());
        }
        return found;
    }
    /// A script that starts a child, tells both ids in `ids` and waits for the child; first
    /// `prelude`.
    QString waitingScript(const QString& name, const QString& ids, const QByteArray& prelude = {}) {
        return script(name, prelude + QStringLiteral("sleep 600 &\necho $$ $! > '%1.part'\n"
                                                     "mv '%1.part' '%1'\nwait\n")
                                          .arg(ids)
                                          .toUtf8());
    }

    TemporaryRoot m_root;
};

TEST_F(ConnectionScriptsTest, AScriptRunsToItsEndAndGivesItsOutput) {
    const auto output = ConnectionScripts::run(
        script(QStringLiteral("say.sh"), "sleep 0.2\necho TolvaneNoConnect\necho oops >&2\n"),
        m_root.path());
    ASSERT_TRUE(output);
    EXPECT_EQ(output->join(QLatin1Char('|')).toStdString(), "TolvaneNoConnect|oops|");
}

TEST_F(ConnectionScriptsTest, TheQuitEndsARunningScriptAndWhatItStarted) {
    const struct {
        const char* what;
        QByteArray prelude;
    } cases[] = {
        {"a script", {}},
        {"a script deaf to SIGTERM, its child too", "trap '' TERM\n"},
    };
    int run = 0;
    for (const auto& each : cases) {
        SCOPED_TRACE(each.what);
        ConnectionScripts::runToTheirEnd();
        const QString ids = m_root.file(QStringLiteral("ids-%1").arg(++run));
        const QString path =
            waitingScript(QStringLiteral("wait-%1.sh").arg(run), ids, each.prelude);
        auto running = std::async(std::launch::async,
                                  [&] { return ConnectionScripts::run(path, m_root.path()); });
        const QList<qint64> pids = idsIn(ids);
        ASSERT_EQ(pids.size(), 2);
        ASSERT_TRUE(isRunning(pids.at(0)) && isRunning(pids.at(1)));

        QElapsedTimer ended;
        ended.start();
        ConnectionScripts::endFromNowOn(10s);
        ASSERT_EQ(running.wait_for(30s), std::future_status::ready) << "the script was waited for";
        EXPECT_LT(ended.elapsed(), 5000) << "not ended at once";
        EXPECT_TRUE(
            eventually([&] { return !isRunning(pids.at(0)) && !isRunning(pids.at(1)); }, 10s))
            << "the script or its child still runs";
    }
}

TEST_F(ConnectionScriptsTest, AScriptStartedAfterTheQuitRunsUntilTheAllowanceHasPassed) {
    ConnectionScripts::endFromNowOn(3s);
    // A quick one ends on its own, with its output.
    const auto output =
        ConnectionScripts::run(script(QStringLiteral("quick.sh"), "echo done\n"), m_root.path());
    ASSERT_TRUE(output);
    EXPECT_EQ(output->value(0).toStdString(), "done");

    // One that does not end is ended once the allowance has passed, not at once.
    const QString ids = m_root.file(QStringLiteral("ids"));
    const QString path = waitingScript(QStringLiteral("slow.sh"), ids);
    QElapsedTimer ran;
    ran.start();
    auto running =
        std::async(std::launch::async, [&] { return ConnectionScripts::run(path, m_root.path()); });
    const QList<qint64> pids = idsIn(ids);
    ASSERT_EQ(pids.size(), 2);
    ASSERT_EQ(running.wait_for(30s), std::future_status::ready) << "the script was waited for";
    EXPECT_GE(ran.elapsed(), 1000) << "ended long before the allowance";
    EXPECT_TRUE(eventually([&] { return !isRunning(pids.at(0)) && !isRunning(pids.at(1)); }, 10s));
}

} // namespace
