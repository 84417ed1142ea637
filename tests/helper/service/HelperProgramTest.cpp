// The helper as a separate process, reached through its real socket.
#include "framework/ipc/QFIPCStream.h"
#include "framework/ipc/QFTolvaneIPCConnection.h"
#include "helper/commands/QFHelperCommandTable.h"
#include "tests/support/Eventually.h"
#include "tests/support/fakes/RecordingDelegate.h"
#include "tests/support/system/files/TemporaryRoot.h"
#include "tests/support/system/processes/ChildProcess.h"
#include "tests/support/system/processes/RequireRoot.h"

#include <QFile>
#include <QFileInfo>
#include <QtEndian>

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <thread>

namespace {

using namespace std::chrono_literals;
using Connection = std::shared_ptr<QFTolvaneIPCConnection>;

const QString kStatus = QStringLiteral("status");

// Each test gets a new temporary root and its own helper process. SetUp only checks for root; a
// test launches the helper itself through start(), because the idle timeout has to be chosen
// before the launch. Members are destroyed in reverse order, so the helper's process object goes
// before the root that holds its socket.
class HelperProgramTest : public ::testing::Test {
protected:
    void SetUp() override {
        REQUIRE_ROOT() << "the helper admits a client after reading its mapped files, which "
                          "needs root";
    }
    // The timeout is passed on as text, so fractions such as "0.5" reach the command line
    // unchanged. The default of 60 seconds is longer than the explicit waits in these tests, so an
    // exit seen within them is not the idle timeout at work.
    void start(const QString& idleSeconds = QStringLiteral("60")) {
        ASSERT_TRUE(m_root.installDevelopmentAnchor());
        m_helper = std::make_unique<ChildProcess>(
            QString::fromLatin1(PATHMOOR_HELPER_PROGRAM),
            QStringList{QStringLiteral("--socket"), m_socketPath, QStringLiteral("--idle-timeout"),
                        idleSeconds, QStringLiteral("--client-group"),
                        QString::number(::getegid())});
        ASSERT_TRUE(m_helper->started());
        // A started process need not be listening yet. Waiting for the socket file keeps a test
        // from connecting too early.
        ASSERT_TRUE(eventually([&] { return QFileInfo::exists(m_socketPath); }));
    }
    // Every call opens a connection of its own. A delegate is needed only by tests that look at
    // what the helper sends unasked or at the loss of the channel.
    Connection connect(std::shared_ptr<RecordingDelegate> delegate = nullptr) {
        return QFTolvaneIPCConnection::ipcConnectionWithDelegate(delegate, m_socketPath);
    }

    TemporaryRoot m_root;
    // The initializer calls m_root, so m_root must stay declared above this member.
    QString m_socketPath = m_root.file(QStringLiteral("helper.socket"));
    std::unique_ptr<ChildProcess> m_helper;
};

TEST_F(HelperProgramTest, AnswersEveryRequestThroughTheRealSocket) {
    start();
    const Connection client = connect();
    EXPECT_TRUE(client->isEstablished());
    // The whole reply is compared, so an additional key in it would fail the test too.
    EXPECT_EQ(
        client->sendMessage(QStringLiteral("ping")),
        std::optional<QVariantMap>(QVariantMap{
            {kStatus, QStringLiteral("OK")}, {QStringLiteral("output"), QStringLiteral("pong")}}));

    struct Case {
        const char* name;
        QString command;
        QVariantMap content;
        QString status;
    };
    const QString uuid = QStringLiteral("connectionUUID");
    // The refused cases differ from a valid request in one respect each: "setMTU" lacks its
    // interface, "disconnect" has the number 7 under its key, and "PING" shows that command names
    // are matched with their case. The web request is answered OK although no task exists, because
    // that status only acknowledges the command.
    const Case cases[] = {
        {"no-op command",
         QStringLiteral("setMTU"),
         {{QStringLiteral("mtu"), 1400}, {QStringLiteral("interface"), QStringLiteral("utun0")}},
         QStringLiteral("OK")},
        {"missing key",
         QStringLiteral("setMTU"),
         {{QStringLiteral("mtu"), 1400}},
         QStringLiteral("INVALID")},
        {"wrong kind", QStringLiteral("disconnect"), {{uuid, 7}}, QStringLiteral("INVALID")},
        {"unknown command", QStringLiteral("setIP"), {}, QStringLiteral("INVALID")},
        {"case-different name", QStringLiteral("PING"), {}, QStringLiteral("INVALID")},
        {"web request without a task",
         QStringLiteral("sendWebRequestToTask"),
         {{QStringLiteral("url"), QStringLiteral("https://x.test/")},
          {QStringLiteral("uid"), QStringLiteral("501")}},
         QStringLiteral("OK")},
    };
    for (const Case& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        const auto reply = client->sendMessage(testCase.command, testCase.content);
        ASSERT_TRUE(reply.has_value());
        EXPECT_EQ(reply->value(kStatus).toString(), testCase.status);
        // A refusal returns the command and its content unchanged under "message", so a caller can
        // tell what was turned down.
        if (testCase.status == QStringLiteral("INVALID")) {
            EXPECT_EQ(reply->value(QStringLiteral("message")),
                      QVariant(QVariantMap{{QStringLiteral("command"), testCase.command},
                                           {QStringLiteral("content"), testCase.content}}));
        }
    }
}

// The client waiting for the outcome of a web request hears of it even when no task could take
// the request: a failed "webResponse" with its identifier, never silence.
TEST_F(HelperProgramTest, AWebRequestNoTaskTakesIsReportedAsFailed) {
    start();
    const auto recorder = std::make_shared<RecordingDelegate>();
    const Connection client = connect(recorder);
    const auto reply =
        client->sendMessage(QStringLiteral("sendWebRequestToTask"),
                            {{QStringLiteral("url"), QStringLiteral("http://www.example.test/")},
                             {QStringLiteral("uid"), QStringLiteral("7")}});
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(reply->value(kStatus), QStringLiteral("OK"));
    const QVariantMap failed{{kStatus, QStringLiteral("FAIL")},
                             {QStringLiteral("uid"), QStringLiteral("7")}};
    // The failure reaches the delegate as a request of its own, apart from the reply above, so it
    // is polled for. Comparing the complete content ties it to this request through the uid "7".
    EXPECT_TRUE(eventually([&] {
        for (const auto& request : recorder->requests()) {
            if (request.command == QStringLiteral("webResponse") && request.content == failed) {
                return true;
            }
        }
        return false;
    }));
}

// Every command of the table through the real socket: its valid form is carried out, never
// refused; without any one of its keys it comes back refused and whole.
TEST_F(HelperProgramTest, EveryCommandIsValidatedThroughTheRealSocket) {
    start();
    const Connection client = connect();
    // Gives the plainest value of each kind, such as 0 or an empty list, so that a request built
    // from it is right in its keys and kinds while its values name nothing real.
    const auto sample = [](QFHelperCommandTable::Kind kind) -> QVariant {
        switch (kind) {
        case QFHelperCommandTable::Kind::String:
            return QStringLiteral("sample");
        case QFHelperCommandTable::Kind::Number:
            return 0;
        case QFHelperCommandTable::Kind::Array:
            return QVariantList{};
        case QFHelperCommandTable::Kind::Dictionary:
            return QVariantMap{};
        }
        // Reached only for a value outside the four kinds; the result is then an invalid QVariant.
        return {};
    };
    for (const auto& entry : QFHelperCommandTable::entries()) {
        SCOPED_TRACE(entry.command.toStdString());
        if (entry.command == QStringLiteral("uninstallHelper")) {
            continue; // would take the helper away
        }
        QVariantMap content;
        for (const auto& [key, kind] : entry.requiredKeys) {
            content.insert(key, sample(kind));
        }
        const auto valid = client->sendMessage(entry.command, content);
        ASSERT_TRUE(valid.has_value());
        // Any status but INVALID passes: a sample value may well make the command fail when it is
        // carried out, and only a refusal is ruled out here.
        EXPECT_NE(valid->value(kStatus), QStringLiteral("INVALID"));
        // Each round removes one key from a fresh copy, so a command with two required keys is
        // sent twice, each time lacking a different one. A command without required keys adds no
        // round.
        for (const auto& [key, kind] : entry.requiredKeys) {
            QVariantMap missing = content;
            missing.remove(key);
            const auto refused = client->sendMessage(entry.command, missing);
            ASSERT_TRUE(refused.has_value());
            EXPECT_EQ(refused->value(kStatus), QStringLiteral("INVALID")) << key.toStdString();
            EXPECT_EQ(
                refused->value(QStringLiteral("message")).toMap().value(QStringLiteral("content")),
                QVariant(missing));
        }
    }
    // The same connection carried all the refusals above, so a refused request must not cost the
    // client its channel.
    EXPECT_TRUE(client->isEstablished());
}

TEST_F(HelperProgramTest, ServesSeveralClientsAtOnce) {
    start();
    std::vector<std::thread> clients;
    // The threads only count their successes here, and the one check on the total is made after
    // they have been joined.
    std::atomic<int> answered{0};
    for (int i = 0; i < 8; ++i) {
        clients.emplace_back([&] {
            const Connection client = connect();
            for (int request = 0; request < 200; ++request) {
                // This request lacks its keys and nobody waits for it. The ping sent right behind
                // it must still get its own answer.
                client->sendMessageAndDontWait(QStringLiteral("setMTU"), {});
                const auto reply = client->sendMessage(QStringLiteral("ping"));
                if (reply && reply->value(QStringLiteral("output")) == QStringLiteral("pong")) {
                    answered.fetch_add(1);
                }
            }
            client->disconnect();
        });
    }
    // The threads use locals of this test by reference, so they must all end before it returns.
    for (auto& client : clients) {
        client.join();
    }
    // 8 clients with 200 pings each make 1600 answers; a single lost or mixed-up reply shows as a
    // lower count.
    EXPECT_EQ(answered.load(), 8 * 200);
}

TEST_F(HelperProgramTest, PeerVanishingMidRequestLeavesTheHelperServing) {
    start();
    {
        // Half a frame, then gone.
        QFResult<QFFileDescriptor> raw = QFIPCStream::connectToPath(m_socketPath);
        ASSERT_TRUE(raw.ok());
        QByteArray partial(4, Qt::Uninitialized);
        // The prefix announces 100 bytes in big-endian order, but only the ten digits follow, so
        // the helper is left with an incomplete frame when the descriptor closes at the end of
        // this block.
        qToBigEndian<quint32>(100, partial.data());
        partial.append("0123456789");
        ASSERT_TRUE(QFIPCStream::writeAll(raw.value().get(), partial).ok());
    }
    {
        // A whole request, gone before its reply.
        QFResult<QFFileDescriptor> raw = QFIPCStream::connectToPath(m_socketPath);
        ASSERT_TRUE(raw.ok());
        QFIPCFrame request;
        request.id = 1;
        request.body = {{QStringLiteral("command"), QStringLiteral("ping")},
                        {QStringLiteral("content"), QVariantMap()}};
        ASSERT_TRUE(
            QFIPCStream::writeAll(raw.value().get(), QFIPCFrame::encode(request).value()).ok());
    }
    // A new connection shows that the helper still admits clients, which a running process alone
    // would not prove.
    EXPECT_TRUE(connect()->isEstablished());
    EXPECT_TRUE(m_helper->isRunning());
}

/// The resident memory of process `pid` in bytes (VmRSS), or -1.
qint64 residentBytes(pid_t pid) {
    QFile status(QStringLiteral("/proc/%1/status").arg(pid));
    if (!status.open(QIODevice::ReadOnly)) {
        return -1;
    }
    for (const QByteArray& line : status.readAll().split('\n')) {
        if (line.startsWith("VmRSS:")) {
            // For "VmRSS:    2048 kB" this drops the six characters of the label, trims the blanks
            // and takes the field "2048"; times 1024 that is 2097152 bytes.
            return line.mid(6).trimmed().split(' ').value(0).toLongLong() * 1024;
        }
    }
    return -1;
}

/// Sends `frame` up to `count` times without ever reading; returns how many went out before the
/// peer stopped taking them for half a second.
int floodWithoutReading(int fd, const QByteArray& frame, int count) {
    int sent = 0;
    // Where the next send resumes within the current frame. If 600 bytes of a 1000-byte frame are
    // taken, the next call offers the remaining 400; starting over would break the framing of the
    // stream.
    qsizetype offset = 0;
    while (sent < count) {
        // MSG_DONTWAIT makes a full socket buffer come back as EAGAIN instead of blocking the
        // test, and MSG_NOSIGNAL turns a closed peer into an error instead of a SIGPIPE that would
        // end the test program.
        const ssize_t written =
            ::send(fd, frame.constData() + offset, static_cast<size_t>(frame.size() - offset),
                   MSG_DONTWAIT | MSG_NOSIGNAL);
        if (written > 0) {
            offset += written;
            if (offset == frame.size()) {
                offset = 0;
                ++sent;
            }
            continue;
        }
        if (written < 0 && errno != EAGAIN && errno != EINTR) {
            break;
        }
        pollfd watched{fd, POLLOUT, 0};
        // Only a timeout of 500 ms counts as held back. On any other result the loop sends again,
        // and a real error then surfaces there.
        if (::poll(&watched, 1, 500) == 0) {
            break; // held back
        }
    }
    return sent;
}

QByteArray requestFrame(const QString& command, const QVariantMap& content) {
    QFIPCFrame request;
    request.id = 1;
    request.body = {{QStringLiteral("command"), command}, {QStringLiteral("content"), content}};
    return QFIPCFrame::encode(request).value();
}

// A client that sends and never reads its replies must not make the root helper grow: its channel
// stops being read while its queues are full. Others are served meanwhile.
TEST_F(HelperProgramTest, FloodsThatAreNeverReadLeaveTheHelpersMemoryBounded) {
    start();
    const Connection wellBehaved = connect();
    ASSERT_TRUE(wellBehaved->isEstablished());
    // Taken with the well-behaved client already connected, so its cost is not counted as growth.
    // Both cases are measured against this one figure, so whatever the first leaves behind counts
    // in the second.
    const qint64 baseline = residentBytes(m_helper->pid());
    ASSERT_GT(baseline, 0);
    constexpr qint64 kBound = 64 * 1024 * 1024;

    struct Case {
        const char* name;
        QByteArray frame;
        int count;
    };
    // One case presses on the size of the queues, the other on their length. 300 paddings of
    // 1048576 characters come to 300 MiB even at one byte each, far above the 64 MiB bound, so a
    // helper that kept them all would fail.
    const Case cases[] = {
        {"unknown commands of 1 MiB, each answered whole",
         requestFrame(QStringLiteral("noSuchCommand"),
                      {{QStringLiteral("padding"), QString(1024 * 1024, QLatin1Char('x'))}}),
         300},
        {"pings", requestFrame(QStringLiteral("ping"), {}), 400'000},
    };
    for (const Case& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        QFResult<QFFileDescriptor> raw = QFIPCStream::connectToPath(m_socketPath);
        ASSERT_TRUE(raw.ok());
        const int sent = floodWithoutReading(raw.value().get(), testCase.frame, testCase.count);
        // The flooding descriptor is still open here, so the figure includes what the helper holds
        // for a client that has not gone away.
        const qint64 grown = residentBytes(m_helper->pid()) - baseline;
        EXPECT_LT(grown, kBound) << sent << " of " << testCase.count << " requests sent";
        // A low memory figure alone could mean that the helper kept up with the flood. Sending
        // fewer than all requests shows that the limit was reached.
        EXPECT_LT(sent, testCase.count) << "the helper never stopped reading";

        const auto reply = wellBehaved->sendMessage(QStringLiteral("ping"));
        ASSERT_TRUE(reply.has_value());
        EXPECT_EQ(reply->value(QStringLiteral("output")), QStringLiteral("pong"));
    }
    EXPECT_TRUE(m_helper->isRunning());
}

// systemctl stop and the system's shutdown end the helper with a termination signal, and kill
// it once the unit's stop timeout has passed: connected clients do not hold the stop up.
TEST_F(HelperProgramTest, TerminationSignalStopsTheHelperWhateverItsClientsDo) {
    start(); // the idle countdown (60 s) plays no part
    auto delegate = std::make_shared<RecordingDelegate>();
    const Connection client = connect(delegate);
    const Connection second = connect();
    ASSERT_TRUE(client->isEstablished());
    ASSERT_TRUE(second->isEstablished());
    m_helper->signal(SIGTERM);
    // A status of 0 means that the helper caught the signal and left in order, with both clients
    // still connected.
    EXPECT_EQ(m_helper->waitForExit(10s), std::optional<int>(0));
    EXPECT_TRUE(eventually([&] { return delegate->disconnected.load() == 1; }));
    EXPECT_FALSE(QFileInfo::exists(m_socketPath)) << "the socket file is removed on stop";
}

TEST_F(HelperProgramTest, TerminationSignalWithoutClientsStopsTheHelper) {
    start();
    m_helper->signal(SIGTERM);
    EXPECT_EQ(m_helper->waitForExit(5s), std::optional<int>(0));
}

TEST_F(HelperProgramTest, ExitsWhenIdleButNotWhileAClientStays) {
    start(QStringLiteral("0.5"));
    {
        const Connection client = connect();
        ASSERT_TRUE(client->isEstablished());
        // 1200 ms is more than twice the idle timeout of 500 ms, so a countdown that ignored the
        // client would have ended the helper by now. An empty result means that it still runs.
        EXPECT_FALSE(m_helper->waitForExit(1200ms).has_value())
            << "a connected client keeps the helper up";
        client->disconnect();
    }
    EXPECT_EQ(m_helper->waitForExit(5s), std::optional<int>(0));
}

TEST_F(HelperProgramTest, ExitsWhenNoClientEverConnects) {
    start(QStringLiteral("0.3"));
    EXPECT_EQ(m_helper->waitForExit(5s), std::optional<int>(0));
}

TEST_F(HelperProgramTest, ClientChannelLearnsWhenTheHelperGoesAway) {
    start();
    auto delegate = std::make_shared<RecordingDelegate>();
    const Connection client = connect(delegate);
    ASSERT_TRUE(client->isEstablished());
    // SIGKILL cannot be caught, so the helper gets no chance to say goodbye and the client has to
    // notice the loss from its side of the socket.
    m_helper->signal(SIGKILL);
    EXPECT_TRUE(eventually([&] { return delegate->disconnected.load() == 1; }));
    // On a lost channel a request must return without a reply instead of waiting for one.
    EXPECT_FALSE(client->sendMessage(QStringLiteral("ping")).has_value());
}

} // namespace
