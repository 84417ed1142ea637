#include "helper/tasks/QFHelperTasks.h"

#include "framework/ipc/QFTolvaneIPCConnection.h"
#include "helper/tasks/QFInteractiveTask.h"
#include "tests/support/Eventually.h"
#include "tests/support/fakes/RecordingDelegate.h"
#include "tests/support/net/SocketPairChannels.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <atomic>
#include <fcntl.h>
#include <future>
#include <sys/stat.h>

namespace {

using namespace std::chrono_literals;

class QFHelperTasksTest : public ::testing::Test {
protected:
    struct Client {
        std::shared_ptr<RecordingDelegate> recorder = std::make_shared<RecordingDelegate>();
        std::shared_ptr<QFTolvaneIPCConnection> applicationEnd;
        std::shared_ptr<QFTolvaneIPCConnection> helperEnd;
    };

    Client makeClient() {
        Client client;
        const SocketPairChannels channels = SocketPairChannels::make(client.recorder);
        client.applicationEnd = channels.applicationEnd;
        client.helperEnd = channels.helperEnd;
        return client;
    }

    std::shared_ptr<QFInteractiveTask> shell(const QString& script) {
        auto task =
            QFInteractiveTask::create(QStringLiteral("/bin/sh"), {QStringLiteral("-c"), script});
        task->setTerminationTiming({std::chrono::seconds(0), 100ms});
        return task;
    }

    QString makeFolder() {
        const QString folder =
            m_temporary.filePath(QStringLiteral("connection.%1").arg(++m_folders));
        QDir().mkpath(folder + QStringLiteral("/inner"));
        QFile file(folder + QStringLiteral("/inner/config.conf"));
        EXPECT_TRUE(file.open(QIODevice::WriteOnly));
        return folder;
    }

    void TearDown() override { EXPECT_TRUE(m_tasks->terminateAllAndWait(0, 10s)); }

    QTemporaryDir m_temporary;
    int m_folders = 0;
    std::shared_ptr<QFHelperTasks> m_tasks = QFHelperTasks::create(50ms);
};

TEST_F(QFHelperTasksTest, OutputAndEndReachTheClientThenItsFolderAndChannelGo) {
    Client client = makeClient();
    const QString folder = makeFolder();
    m_tasks->startTask(shell(QStringLiteral("echo one; echo two")),
                       {client.helperEnd, folder, nullptr});
    ASSERT_TRUE(eventually([&] { return client.recorder->disconnected.load() == 1; }));
    const auto events = client.recorder->requests();
    ASSERT_EQ(events.size(), 3u);
    EXPECT_EQ(events[0].command, QStringLiteral("taskOutput"));
    EXPECT_EQ(events[0].content.value(QStringLiteral("output")), QStringLiteral("one\n"));
    EXPECT_EQ(events[1].content.value(QStringLiteral("output")), QStringLiteral("two\n"));
    EXPECT_EQ(events[2].command, QStringLiteral("taskTerminated"));
    EXPECT_TRUE(events[2].content.isEmpty());
    EXPECT_FALSE(QFileInfo::exists(folder));
    EXPECT_EQ(m_tasks->count(), 0);
}

TEST_F(QFHelperTasksTest, TerminateEndsEveryTaskOfTheClientAndNoOther) {
    Client first = makeClient();
    Client second = makeClient();
    m_tasks->startTask(shell(QStringLiteral("sleep 30")), {first.helperEnd, {}, nullptr});
    m_tasks->startTask(shell(QStringLiteral("sleep 30")), {first.helperEnd, {}, nullptr});
    const auto other = shell(QStringLiteral("sleep 30"));
    m_tasks->startTask(other, {second.helperEnd, {}, nullptr});
    ASSERT_EQ(m_tasks->count(), 3);

    m_tasks->terminateTask(first.helperEnd);
    ASSERT_TRUE(eventually([&] { return m_tasks->count() == 1; }));
    EXPECT_FALSE(other->terminated());
    EXPECT_EQ(second.recorder->requests().size(), 0u);
}

TEST_F(QFHelperTasksTest, FolderKeeperRefreshesTheDatesOfRunningTasksFolders) {
    Client client = makeClient();
    const QString folder = makeFolder();
    const QString file = folder + QStringLiteral("/inner/config.conf");
    const timespec old[2] = {{1'000'000'000, 0}, {1'000'000'000, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, QFile::encodeName(file).constData(), old, 0), 0);
    m_tasks->startTask(shell(QStringLiteral("sleep 30")), {client.helperEnd, folder, nullptr});
    EXPECT_TRUE(eventually([&] {
        struct stat status {};
        return ::stat(QFile::encodeName(file).constData(), &status) == 0 &&
               status.st_mtim.tv_sec > 1'000'000'000;
    }));
}

TEST_F(QFHelperTasksTest, StopEndsEveryTaskAndWaits) {
    Client client = makeClient();
    m_tasks->startTask(shell(QStringLiteral("trap '' TERM; sleep 30")),
                       {client.helperEnd, {}, nullptr});
    m_tasks->startTask(shell(QStringLiteral("sleep 30")), {nullptr, {}, nullptr});
    EXPECT_TRUE(m_tasks->terminateAllAndWait(0, 10s));
    EXPECT_EQ(m_tasks->count(), 0);
}

TEST_F(QFHelperTasksTest, StartingRightAfterTheLastTaskEndedNeverHangs) {
    // The keeper told to end by the end of the only task is held until the next start has put
    // its task in the list: that start always meets a keeper that has not ended yet, and must
    // not wait for it while it holds the list's lock (which the keeper needs to see the task).
    const std::shared_ptr<QFHelperTasks> tasks = QFHelperTasks::create(1h);
    std::atomic<bool> held{false};
    tasks->setKeeperEndHook([&tasks, &held] {
        if (!held.exchange(true)) {
            eventually([&] { return tasks->count() > 0; }, 10s);
        }
    });
    tasks->startTask(shell(QStringLiteral("exit 0")), {nullptr, {}, nullptr});
    ASSERT_TRUE(eventually([&] { return held.load(); }, 10s)) << "the keeper never ended";
    ASSERT_EQ(tasks->count(), 0);
    auto next = std::async(std::launch::async, [&] {
        tasks->startTask(shell(QStringLiteral("exit 0")), {nullptr, {}, nullptr});
    });
    ASSERT_EQ(next.wait_for(30s), std::future_status::ready) << "start after end deadlocked";
    EXPECT_TRUE(eventually([&] { return tasks->count() == 0; }, 10s));
}

} // namespace

namespace {

// The client reads the outcome of its web request from the event alone: a response's fields with
// "data" always present, or a failure naming the request.
TEST(QFHelperTasksWebResponseTest, TheEventCarriesTheResponseOrTheFailure) {
    const auto client = std::make_shared<RecordingDelegate>();
    const SocketPairChannels channels = SocketPairChannels::make(client);
    const QVariantMap headers{{QStringLiteral("Server"), QStringLiteral("t")}};
    const QVariantMap withoutData{{QStringLiteral("url"), QStringLiteral("http://a.test/")},
                                  {QStringLiteral("statusCode"), 204},
                                  {QStringLiteral("headers"), headers}};
    QVariantMap withData = withoutData;
    withData.insert(QStringLiteral("data"), QStringLiteral("body"));
    QFHelperTasks::sendWebResponse(withData, QStringLiteral("1"), channels.helperEnd);
    QFHelperTasks::sendWebResponse(withoutData, QStringLiteral("2"), channels.helperEnd);
    QFHelperTasks::sendWebResponse(std::nullopt, QStringLiteral("3"), channels.helperEnd);
    ASSERT_TRUE(eventually([&] { return client->requests().size() == 3; }));

    const auto ok = [&](const QString& uid, const QString& data) {
        return QVariantMap{{QStringLiteral("status"), QStringLiteral("OK")},
                           {QStringLiteral("uid"), uid},
                           {QStringLiteral("url"), QStringLiteral("http://a.test/")},
                           {QStringLiteral("statusCode"), 204},
                           {QStringLiteral("headers"), headers},
                           {QStringLiteral("data"), data}};
    };
    const std::vector<QVariantMap> expected = {
        ok(QStringLiteral("1"), QStringLiteral("body")),
        ok(QStringLiteral("2"), QString()),
        {{QStringLiteral("status"), QStringLiteral("FAIL")},
         {QStringLiteral("uid"), QStringLiteral("3")}},
    };
    const auto heard = client->requests();
    for (size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(heard[i].command, QStringLiteral("webResponse"));
        EXPECT_EQ(heard[i].content, expected[i]) << i;
    }
}

} // namespace
