#include "framework/ipc/QFTolvaneIPCServer.h"

#include "framework/core/QFLog.h"
#include "framework/ipc/QFIPCStream.h"
#include "framework/ipc/QFTolvaneIPCConnection.h"
#include "tests/support/Eventually.h"
#include "tests/support/fakes/RecordingDelegate.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QtEndian>

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <mutex>
#include <thread>

namespace {

using namespace std::chrono_literals;
using Verdict = QFClientAdmission::Verdict;

/// Gives one verdict to everybody, made on the program the peer runs, or on `program` when set.
class FixedAdmission : public QFClientAdmission {
public:
    explicit FixedAdmission(Verdict verdict,
                            std::optional<QFPeerProcess::FileIdentity> program = std::nullopt)
        : m_verdict(verdict), m_program(program) {}
    Decision evaluate(const QFPeerProcess& peer, bool allowLimitedAccess,
                      std::stop_token) override {
        if (m_verdict == Verdict::AdmittedWithLimitedAccess && !allowLimitedAccess) {
            return {};
        }
        const auto running = peer.executableIdentity();
        if (!running) {
            return {};
        }
        return {m_verdict, m_program.value_or(running.value())};
    }

private:
    Verdict m_verdict;
    std::optional<QFPeerProcess::FileIdentity> m_program;
};

const QVariantMap kInfoPlist{
    {QStringLiteral("CFBundleIdentifier"), QStringLiteral("com.ostrelle.PathmoorHelper")}};

class QFTolvaneIPCServerTest : public ::testing::Test {
protected:
    std::shared_ptr<QFTolvaneIPCServer> makeServer(Verdict verdict = Verdict::Admitted,
                                                   QVariantMap info = kInfoPlist) {
        return makeServerWith(std::make_unique<FixedAdmission>(verdict), std::move(info));
    }
    std::shared_ptr<QFTolvaneIPCServer> makeServerWith(std::unique_ptr<QFClientAdmission> admission,
                                                       QVariantMap info = kInfoPlist) {
        auto server =
            QFTolvaneIPCServer::tolvaneIPCServer(std::move(info), socketPath, std::move(admission));
        server->setDelegate(delegate);
        return server;
    }
    std::shared_ptr<QFTolvaneIPCConnection> connect() {
        return QFTolvaneIPCConnection::ipcConnectionWithDelegate({}, socketPath);
    }

    QTemporaryDir folder;
    QString socketPath = folder.filePath(QStringLiteral("run/helper.socket"));
    bool folderMade = QDir(folder.path()).mkdir(QStringLiteral("run"));
    std::shared_ptr<RecordingDelegate> delegate = std::make_shared<RecordingDelegate>();
};

QByteArray pingFrame(qint64 id) {
    QFIPCFrame request;
    request.id = id;
    request.body = {{QStringLiteral("command"), QStringLiteral("ping")},
                    {QStringLiteral("content"), QVariantMap()}};
    return QFIPCFrame::encode(request).value();
}

/// True when the listener ended the raw connection `fd` within `limit`: its reads reach the end
/// of the stream (whatever replies came before are skipped).
bool endedByTheListener(int fd, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    char buffer[4096];
    while (std::chrono::steady_clock::now() < deadline) {
        pollfd watched{fd, POLLIN, 0};
        if (::poll(&watched, 1, 50) > 0) {
            const ssize_t count = ::recv(fd, buffer, sizeof(buffer), MSG_DONTWAIT);
            if (count == 0 || (count < 0 && errno != EAGAIN)) {
                return true;
            }
        }
    }
    return false;
}

TEST_F(QFTolvaneIPCServerTest, AdmittedClientsAreCountedServedAndForgotten) {
    auto server = makeServer();
    ASSERT_TRUE(server->startServer());
    struct stat status {};
    ASSERT_EQ(::stat(socketPath.toLocal8Bit().constData(), &status), 0);
    EXPECT_EQ(status.st_mode & 0777, 0666u);

    auto first = connect();
    auto second = connect();
    ASSERT_TRUE(first->sendMessage(QStringLiteral("hello")).has_value());
    ASSERT_TRUE(second->sendMessage(QStringLiteral("hello")).has_value());
    EXPECT_EQ(server->clientCount(), 2);
    EXPECT_EQ(delegate->connected.load(), 2);

    first->disconnect();
    EXPECT_TRUE(eventually([&] { return server->clientCount() == 1; }));
    EXPECT_TRUE(eventually([&] { return delegate->disconnected.load() == 1; }));
    server->stopServer();
    EXPECT_FALSE(QFileInfo::exists(socketPath));
    EXPECT_FALSE(connect()->sendMessage(QStringLiteral("new")).has_value());
}

TEST_F(QFTolvaneIPCServerTest, StoppingTheListenerEndsTheChannelsItAccepted) {
    auto server = makeServer();
    ASSERT_TRUE(server->startServer());
    auto clientDelegate = std::make_shared<RecordingDelegate>();
    auto client = QFTolvaneIPCConnection::ipcConnectionWithDelegate(clientDelegate, socketPath);
    ASSERT_TRUE(client->isEstablished());
    ASSERT_EQ(server->clientCount(), 1);

    server->stopServer();
    EXPECT_TRUE(eventually([&] { return clientDelegate->disconnected.load() == 1; }));
    EXPECT_TRUE(eventually([&] { return delegate->disconnected.load() == 1; }));
    EXPECT_EQ(server->clientCount(), 0);
    EXPECT_FALSE(client->sendMessage(QStringLiteral("after the stop")).has_value());
}

TEST_F(QFTolvaneIPCServerTest, AMissingSocketFolderIsAnErrorAndIsNotCreated) {
    QStringList log;
    std::mutex logLock;
    QFLog::setSink([&](QFLog::Level, const QString&, const QString& text) {
        std::scoped_lock lock(logLock);
        log.append(text);
    });
    socketPath = folder.filePath(QStringLiteral("absent/deeper/helper.socket"));
    auto server = makeServer();
    EXPECT_FALSE(server->startServer());
    QFLog::setSink({});
    EXPECT_FALSE(QFileInfo::exists(folder.filePath(QStringLiteral("absent"))));
    EXPECT_TRUE(log.filter(socketPath).size() == 1) << log.join(QLatin1Char('\n')).toStdString();
    EXPECT_FALSE(connect()->isEstablished());
}

TEST_F(QFTolvaneIPCServerTest, ChannelsAreCappedPerUserAndInAll) {
    struct Case {
        const char* name;
        int perUser;
        int inAll;
    };
    // Every client of the test runs as the same user.
    for (const Case& testCase : {Case{"per user", 3, 10}, Case{"in all", 10, 3}}) {
        SCOPED_TRACE(testCase.name);
        QStringList log;
        std::mutex logLock;
        QFLog::setSink([&](QFLog::Level, const QString&, const QString& text) {
            std::scoped_lock lock(logLock);
            log.append(text);
        });
        auto server = makeServer();
        QFTolvaneIPCServer::Limits limits;
        limits.maxChannelsPerUser = testCase.perUser;
        limits.maxChannels = testCase.inAll;
        server->setLimits(limits);
        ASSERT_TRUE(server->startServer());

        std::vector<std::shared_ptr<QFTolvaneIPCConnection>> admitted;
        for (int i = 0; i < 3; ++i) {
            admitted.push_back(connect());
            ASSERT_TRUE(admitted.back()->isEstablished());
        }
        auto refusedDelegate = std::make_shared<RecordingDelegate>();
        auto refused =
            QFTolvaneIPCConnection::ipcConnectionWithDelegate(refusedDelegate, socketPath);
        EXPECT_FALSE(refused->isEstablished());
        EXPECT_TRUE(eventually([&] { return refusedDelegate->disconnected.load() == 1; }));
        EXPECT_EQ(server->clientCount(), 3);
        {
            std::scoped_lock lock(logLock);
            EXPECT_EQ(log.filter(QStringLiteral("refused client")).size(), 1)
                << log.join(QLatin1Char('\n')).toStdString();
        }

        // A channel that ends frees its place. Each end hears of the end on a queue of its own,
        // so the helper's side may count it out before the client's side marks it ended.
        admitted.front()->disconnect();
        ASSERT_TRUE(eventually([&] { return server->clientCount() == 2; }));
        EXPECT_TRUE(connect()->isEstablished());
        EXPECT_TRUE(eventually([&] { return admitted.front()->invalidated(); }));
        for (size_t i = 1; i < admitted.size(); ++i) {
            EXPECT_TRUE(admitted[i]->isEstablished());
        }
        server->stopServer();
        QFLog::setSink({});
    }
}

// A user that reconnects again and again at its cap is refused each time; the log gets the first
// refusal at once and then one line an interval that counts the others, not a line each.
TEST_F(QFTolvaneIPCServerTest, RefusalsOfAUserAreLoggedOnceAndThenCounted) {
    constexpr int kRefused = 50;
    QStringList log;
    std::mutex logLock;
    QFLog::setSink([&](QFLog::Level, const QString&, const QString& text) {
        std::scoped_lock lock(logLock);
        log.append(text);
    });
    auto server = makeServer();
    QFTolvaneIPCServer::Limits limits;
    limits.maxChannelsPerUser = 1;
    limits.refusalLogInterval = 1s;
    server->setLimits(limits);
    ASSERT_TRUE(server->startServer());
    auto admitted = connect();
    ASSERT_TRUE(admitted->isEstablished());
    for (int i = 0; i < kRefused; ++i) {
        QFResult<QFFileDescriptor> raw = QFIPCStream::connectToPath(socketPath);
        ASSERT_TRUE(raw.ok());
        ASSERT_TRUE(endedByTheListener(raw.value().get(), 5s));
    }
    // Each refusal is accounted for: written, or counted in a line that says how many.
    const auto accountedFor = [&] {
        std::scoped_lock lock(logLock);
        static const QRegularExpression count(QStringLiteral("^(\\d+) more like this in"));
        qint64 sum = 0;
        for (const QString& line : log.filter(QStringLiteral("refused client"))) {
            const QRegularExpressionMatch counted = count.match(line);
            sum += counted.hasMatch() ? counted.captured(1).toLongLong() : 1;
        }
        return sum;
    };
    EXPECT_TRUE(eventually([&] { return accountedFor() == kRefused; }, 10s)) << accountedFor();
    {
        std::scoped_lock lock(logLock);
        EXPECT_LE(log.filter(QStringLiteral("refused client")).size(), 5)
            << log.join(QLatin1Char('\n')).toStdString();
    }
    server->stopServer();
    QFLog::setSink({});
}

/// Admits everybody once told to, and keeps them waiting to be judged until then.
class HeldAdmission : public QFClientAdmission {
public:
    Decision evaluate(const QFPeerProcess& peer, bool, std::stop_token stop) override {
        eventually([&] { return release.load() || stop.stop_requested(); }, 30s);
        const auto running = peer.executableIdentity();
        return running ? Decision{Verdict::Admitted, running.value()} : Decision{};
    }
    std::atomic<bool> release{false};
};

// Clients waiting to be judged hold a socket each, as channels do: with the channels they count
// against the cap in all, so the descriptors clients hold stay within what the service is given.
TEST_F(QFTolvaneIPCServerTest, ClientsWaitingToBeJudgedCountAgainstTheCapInAll) {
    auto admission = std::make_unique<HeldAdmission>();
    HeldAdmission& held = *admission;
    auto server = makeServerWith(std::move(admission));
    QFTolvaneIPCServer::Limits limits;
    limits.maxChannels = 3;
    limits.maxChannelsPerUser = 10;
    limits.admissionLimit = 30s;
    server->setLimits(limits);
    ASSERT_TRUE(server->startServer());
    std::vector<QFFileDescriptor> waiting;
    for (int i = 0; i < 3; ++i) {
        waiting.push_back(QFIPCStream::connectToPath(socketPath).value());
    }
    ASSERT_TRUE(eventually([&] { return server->admissionsInProgress() == 3; }));
    QFResult<QFFileDescriptor> beyond = QFIPCStream::connectToPath(socketPath);
    ASSERT_TRUE(beyond.ok());
    EXPECT_TRUE(endedByTheListener(beyond.value().get(), 5s)) << "taken beyond the cap";
    held.release = true;
    EXPECT_TRUE(eventually([&] { return server->clientCount() == 3; }));
    server->stopServer();
}

// What the service unit gives the helper in descriptors is counted from what a channel holds:
// each admitted channel holds no more than that many.
TEST_F(QFTolvaneIPCServerTest, AChannelHoldsNoMoreDescriptorsThanTheServiceCountsFor) {
    constexpr int kChannels = 20;
    const auto openDescriptors = [] {
        return QDir(QStringLiteral("/proc/self/fd"))
            .entryList(QDir::NoDotAndDotDot | QDir::AllEntries)
            .size();
    };
    auto server = makeServer();
    QFTolvaneIPCServer::Limits limits;
    limits.maxChannelsPerUser = kChannels;
    server->setLimits(limits);
    ASSERT_TRUE(server->startServer());
    auto first = connect();
    ASSERT_TRUE(first->isEstablished()); // the listener's own descriptors are all open now
    const qsizetype before = openDescriptors();
    std::vector<std::shared_ptr<QFTolvaneIPCConnection>> clients;
    for (int i = 0; i < kChannels - 1; ++i) {
        clients.push_back(connect());
        ASSERT_TRUE(clients.back()->isEstablished());
    }
    // The test's own end of each channel holds its socket and its reader's wake-up.
    constexpr int kClientEnd = 2;
    EXPECT_LE(openDescriptors() - before,
              (kChannels - 1) * (QFTolvaneIPCServer::Limits::kDescriptorsPerChannel + kClientEnd));
    server->stopServer();
}

TEST_F(QFTolvaneIPCServerTest, SilentAndHalfSpokenPeersAreEndedAfterTheFrameLimit) {
    auto server = makeServer();
    QFTolvaneIPCServer::Limits limits;
    limits.channel.firstFrameLimit = 300ms;
    limits.channel.frameLimit = 300ms;
    server->setLimits(limits);
    ASSERT_TRUE(server->startServer());

    const QByteArray ping = pingFrame(1);
    struct Case {
        const char* name;
        QByteArray bytes;
    };
    const Case cases[] = {
        {"nothing at all", {}},
        {"half a header", ping.left(2)},
        {"half of a first frame", ping.left(ping.size() / 2)},
        {"a whole frame, then half of the next", ping + ping.left(ping.size() - 1)},
    };
    for (const Case& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        QFResult<QFFileDescriptor> raw = QFIPCStream::connectToPath(socketPath);
        ASSERT_TRUE(raw.ok());
        const auto start = std::chrono::steady_clock::now();
        ASSERT_TRUE(QFIPCStream::writeAll(raw.value().get(), testCase.bytes).ok());
        EXPECT_TRUE(endedByTheListener(raw.value().get(), 5s));
        EXPECT_GE(std::chrono::steady_clock::now() - start, 250ms) << "ended before its time";
    }
    EXPECT_TRUE(eventually([&] { return server->clientCount() == 0; }));

    // A client that spoke in time may stay quiet as long as it likes between requests.
    auto client = connect();
    ASSERT_TRUE(client->isEstablished());
    std::this_thread::sleep_for(900ms); // three limits of silence
    EXPECT_TRUE(client->isEstablished());
    EXPECT_FALSE(client->invalidated());
}

TEST_F(QFTolvaneIPCServerTest, AClientThatDoesNotReadIsHeldAtTheCapsAndEndedWhenStuck) {
    auto server = makeServer();
    QFTolvaneIPCServer::Limits limits;
    limits.channel.maxQueuedRequests = 8;
    limits.channel.maxQueuedRequestBytes = 64 * 1024;
    limits.channel.maxQueuedOutput = 8;
    limits.channel.maxQueuedOutputBytes = 64 * 1024;
    limits.channel.writeStallLimit = 1500ms;
    server->setLimits(limits);
    // Every request is answered with 16 KiB, so the replies fill the socket fast.
    const QVariantMap bulky{{QStringLiteral("bulk"), QByteArray(16 * 1024, 'r')}};
    delegate->process = [&](const QString&, const QVariantMap&) {
        return std::optional<QVariantMap>(bulky);
    };
    ASSERT_TRUE(server->startServer());

    QFResult<QFFileDescriptor> raw = QFIPCStream::connectToPath(socketPath);
    ASSERT_TRUE(raw.ok());
    const int fd = raw.value().get();
    const QByteArray ping = pingFrame(7);
    ASSERT_TRUE(QFIPCStream::writeAll(fd, ping).ok());
    ASSERT_TRUE(eventually([&] { return delegate->lastClient() != nullptr; }));
    const std::shared_ptr<QFTolvaneIPCConnection> flooded = delegate->lastClient();
    int highestRequests = 0;
    int highestOutput = 0;
    // Sends until the helper side stops taking requests for a while; never reads.
    int sent = 0;
    for (qsizetype offset = 0; sent < 100'000;) {
        const ssize_t count =
            ::send(fd, ping.constData() + offset, static_cast<size_t>(ping.size() - offset),
                   MSG_DONTWAIT | MSG_NOSIGNAL);
        if (count > 0) {
            offset += count;
            if (offset == ping.size()) {
                offset = 0;
                ++sent;
            }
        } else {
            pollfd watched{fd, POLLOUT, 0};
            if (::poll(&watched, 1, 300) == 0) {
                break; // held back
            }
        }
        highestRequests = std::max(highestRequests, flooded->queuedRequestCount());
        highestOutput = std::max(highestOutput, flooded->queuedOutputCount());
    }
    ASSERT_LT(sent, 100'000) << "the channel never stopped reading";
    highestRequests = std::max(highestRequests, flooded->queuedRequestCount());
    highestOutput = std::max(highestOutput, flooded->queuedOutputCount());
    EXPECT_GT(highestOutput, 0) << "the replies were never held back";
    EXPECT_LE(highestRequests, 8);
    // Replies of requests already queued when the reader paused may go past the cap.
    EXPECT_LE(highestOutput, 8 + 8);
    EXPECT_LE(flooded->queuedOutputBytes(), 64 * 1024 + 8 * 17 * 1024);
    EXPECT_LE(flooded->queuedRequestBytes(), 64 * 1024 + ping.size());

    // Another client is served meanwhile.
    EXPECT_TRUE(connect()->isEstablished());
    EXPECT_EQ(delegate->disconnected.load(), 0);

    // Stuck past the stall limit: ended.
    EXPECT_TRUE(eventually([&] { return delegate->disconnected.load() >= 1; }, 5s));
    EXPECT_TRUE(endedByTheListener(fd, 5s));
}

/// Notes, when it hears of a new channel, whether the channel already carries its limited-access
/// mark, and holds the listener there a while to see whether the channel reads meanwhile.
class MarkWatchingDelegate : public RecordingDelegate {
public:
    void clientConnected(const std::shared_ptr<QFTolvaneIPCConnection>& client) override {
        markedWhenConnected = client->shouldLimitAccess();
        requestsBeforeConnectedReturned =
            eventually([&] { return !requests().empty(); }, std::chrono::milliseconds(200));
        RecordingDelegate::clientConnected(client);
    }
    std::atomic<bool> markedWhenConnected{false};
    std::atomic<bool> requestsBeforeConnectedReturned{false};
};

TEST_F(QFTolvaneIPCServerTest, LimitedAccessMarkIsSetBeforeTheFirstRequest) {
    const auto watching = std::make_shared<MarkWatchingDelegate>();
    delegate = watching;
    auto server = makeServer(Verdict::AdmittedWithLimitedAccess);
    server->setAllowLimitedAccessConnections(true);
    ASSERT_TRUE(server->startServer());
    // Sent before the listener has even accepted: the very first request must see the mark.
    auto client = connect();
    ASSERT_TRUE(client->sendMessage(QStringLiteral("first")).has_value());
    ASSERT_EQ(delegate->requests().size(), 1u);
    EXPECT_TRUE(delegate->requests().front().limited);
    // Deterministic, where the request above could win a race: the mark is on the channel when
    // the listener announces it, and the channel reads nothing before that announcement is over.
    EXPECT_TRUE(watching->markedWhenConnected.load());
    EXPECT_FALSE(watching->requestsBeforeConnectedReturned.load());
}

TEST_F(QFTolvaneIPCServerTest, RefusedClientsReachNothing) {
    std::weak_ptr<QFTolvaneIPCServer> first;
    {
        // A limited-access client while limited access is not allowed.
        auto server = makeServer(Verdict::AdmittedWithLimitedAccess);
        first = server;
        ASSERT_TRUE(server->startServer());
        EXPECT_FALSE(connect()->sendMessage(QStringLiteral("ping")).has_value());
        EXPECT_EQ(delegate->connected.load(), 0);
        EXPECT_TRUE(delegate->requests().empty());
        // Stopped, not only let go: the refused client's judging thread holds the listener until
        // it returns, which may be after the client saw its refusal. Until then the listener
        // still serves the socket, and the one started below would find it taken.
        server->stopServer();
    }
    // The refused client's judge holds the first listener until it returns; while it does, the
    // socket still answers and a second listener on it steps back.
    ASSERT_TRUE(eventually([&] { return first.expired(); }));
    auto server = makeServer(Verdict::Refused);
    ASSERT_TRUE(server->startServer());
    EXPECT_FALSE(connect()->isEstablished());
    EXPECT_EQ(server->clientCount(), 0);
}

TEST_F(QFTolvaneIPCServerTest, AClientNotRunningItsAdmittedProgramIsNotServed) {
    // Admitted on a program file other than the one it runs, as after an exec.
    auto server = makeServerWith(
        std::make_unique<FixedAdmission>(Verdict::Admitted, QFPeerProcess::FileIdentity{0, 1}));
    ASSERT_TRUE(server->startServer());
    auto client = connect();
    EXPECT_FALSE(client->sendMessage(QStringLiteral("ping")).has_value());
    EXPECT_TRUE(delegate->requests().empty());
    EXPECT_TRUE(eventually([&] { return client->invalidated(); }));
    EXPECT_TRUE(eventually([&] { return server->clientCount() == 0; }));
}

TEST_F(QFTolvaneIPCServerTest, TheChannelCarriesThePinnedPeersCredentials) {
    auto server = makeServer();
    ASSERT_TRUE(server->startServer());
    auto client = connect();
    ASSERT_TRUE(client->sendMessage(QStringLiteral("hello")).has_value());
    ASSERT_EQ(delegate->requests().size(), 1u);
    EXPECT_EQ(delegate->requests().front().peer.pid, ::getpid());
    EXPECT_NE(delegate->requests().front().peer.startTime, 0u);
}

TEST_F(QFTolvaneIPCServerTest, WithoutAServiceNameNobodyCanConnect) {
    auto server =
        makeServer(Verdict::Admitted, {{QStringLiteral("CFBundleIdentifier"), QVariantList{}}});
    EXPECT_TRUE(server->getServiceName().isEmpty());
    EXPECT_FALSE(server->startServer());
    EXPECT_FALSE(QFileInfo::exists(socketPath));
    EXPECT_FALSE(connect()->sendMessage(QStringLiteral("ping")).has_value());
}

TEST_F(QFTolvaneIPCServerTest, WithoutAnAdmissionCheckNobodyCanConnect) {
    // What the helper passes when its Info.plist gives no usable allowed-client requirement.
    auto server = makeServerWith(nullptr);
    EXPECT_FALSE(server->startServer());
    EXPECT_FALSE(QFileInfo::exists(socketPath));
    EXPECT_FALSE(connect()->sendMessage(QStringLiteral("ping")).has_value());
}

TEST_F(QFTolvaneIPCServerTest, LeftoverSocketFileIsReplacedButALiveOneIsNot) {
    {
        // A socket file whose listener is gone, as a crashed helper leaves it.
        auto crashed = makeServer();
        ASSERT_TRUE(crashed->startServer());
        const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        const QByteArray leftover = folder.filePath(QStringLiteral("leftover")).toLocal8Bit();
        std::memcpy(address.sun_path, leftover.constData(), static_cast<size_t>(leftover.size()));
        ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
        ::close(fd);
        crashed->stopServer();
        ASSERT_EQ(::rename(leftover.constData(), socketPath.toLocal8Bit().constData()), 0);
    }
    auto server = makeServer();
    ASSERT_TRUE(server->startServer());
    EXPECT_TRUE(connect()->isEstablished());

    auto second = makeServer();
    EXPECT_FALSE(second->startServer());
    EXPECT_TRUE(connect()->isEstablished()) << "the running listener must keep its socket";
}

TEST_F(QFTolvaneIPCServerTest, DisconnectOfAnUnknownChannelStillReachesTheDelegate) {
    auto server = makeServer();
    ASSERT_TRUE(server->startServer());
    auto client = connect();
    ASSERT_TRUE(client->isEstablished());
    server->clientDisconnected(nullptr);
    EXPECT_EQ(server->clientCount(), 1);
    EXPECT_EQ(delegate->disconnected.load(), 1);
}

} // namespace
