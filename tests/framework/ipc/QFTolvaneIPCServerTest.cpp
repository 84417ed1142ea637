#include "framework/ipc/QFTolvaneIPCServer.h"

#include "framework/ipc/QFTolvaneIPCConnection.h"
#include "tests/support/Eventually.h"
#include "tests/support/RecordingDelegate.h"

#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

namespace {

using Verdict = QFClientAdmission::Verdict;

/// Gives one verdict to everybody, made on the program the peer runs, or on `program` when set.
class FixedAdmission : public QFClientAdmission {
public:
    explicit FixedAdmission(Verdict verdict,
                            std::optional<QFPeerProcess::FileIdentity> program = std::nullopt)
        : m_verdict(verdict), m_program(program) {}
    Decision evaluate(const QFPeerProcess& peer, bool allowLimitedAccess) override {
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

const QVariantMap kInfoPlist{{QStringLiteral("CFBundleIdentifier"),
                              QStringLiteral("com.ostrelle.PathmoorHelper")}};

class QFTolvaneIPCServerTest : public ::testing::Test {
protected:
    std::shared_ptr<QFTolvaneIPCServer> makeServer(Verdict verdict = Verdict::Admitted,
                                                   QVariantMap info = kInfoPlist) {
        return makeServerWith(std::make_unique<FixedAdmission>(verdict), std::move(info));
    }
    std::shared_ptr<QFTolvaneIPCServer> makeServerWith(std::unique_ptr<QFClientAdmission> admission,
                                                       QVariantMap info = kInfoPlist) {
        auto server = QFTolvaneIPCServer::tolvaneIPCServer(std::move(info), socketPath,
                                                           std::move(admission));
        server->setDelegate(delegate);
        return server;
    }
    std::shared_ptr<QFTolvaneIPCConnection> connect() {
        return QFTolvaneIPCConnection::ipcConnectionWithDelegate({}, socketPath);
    }

    QTemporaryDir folder;
    QString socketPath = folder.filePath(QStringLiteral("run/helper.socket"));
    std::shared_ptr<RecordingDelegate> delegate = std::make_shared<RecordingDelegate>();
};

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
    // Channels already accepted outlive the listener.
    EXPECT_TRUE(second->sendMessage(QStringLiteral("still here")).has_value());
    EXPECT_FALSE(connect()->sendMessage(QStringLiteral("new")).has_value());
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
    {
        // A limited-access client while limited access is not allowed.
        auto server = makeServer(Verdict::AdmittedWithLimitedAccess);
        ASSERT_TRUE(server->startServer());
        EXPECT_FALSE(connect()->sendMessage(QStringLiteral("ping")).has_value());
        EXPECT_EQ(delegate->connected.load(), 0);
        EXPECT_TRUE(delegate->requests().empty());
    }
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
    auto server = makeServer(Verdict::Admitted,
                             {{QStringLiteral("CFBundleIdentifier"), QVariantList{}}});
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
