// The command-line client's channels at the end of the program: once closed, none of their
// threads may still run, or the program's exit would tear down what they use.
#include "app/cli/CliConnection.h"
#include "app/cli/CliGlobalChannel.h"
#include "framework/core/QFFileDescriptor.h"
#include "framework/ipc/QFIPCFrame.h"
#include "framework/ipc/QFIPCStream.h"
#include "tests/support/Eventually.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>

#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

const QString kUUID = QStringLiteral("U1");

qsizetype threadCount() {
    return QDir(QStringLiteral("/proc/self/task"))
        .entryList(QDir::Dirs | QDir::NoDotAndDotDot)
        .size();
}

/// Plays the helper with plain blocking reads and writes, one thread per channel that ends with
/// the channel, so the only channel threads left in this process are the client's own. Answers
/// "ping", "startOstrelleSSL" (with the connection id `kUUID`) and every other request with OK.
class BlockingHelper {
public:
    explicit BlockingHelper(const QString& path) {
        m_listener = QFFileDescriptor(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        const QByteArray name = path.toLocal8Bit();
        std::memcpy(address.sun_path, name.constData(), size_t(name.size()));
        m_listening =
            ::bind(m_listener.get(), reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0 &&
            ::listen(m_listener.get(), 8) == 0;
        if (m_listening) {
            m_acceptor = std::thread([this] { accept(); });
        }
    }
    ~BlockingHelper() {
        releaseHeldReplies();
        ::shutdown(m_listener.get(), SHUT_RDWR);
        if (m_acceptor.joinable()) {
            m_acceptor.join();
        }
        std::scoped_lock lock(m_lock);
        for (const auto& channel : m_channels) {
            ::shutdown(channel->socket.get(), SHUT_RDWR);
        }
        for (const auto& channel : m_channels) {
            if (channel->thread.joinable()) {
                channel->thread.join();
            }
        }
    }

    bool isListening() const { return m_listening; }

    /// Sends a request of the helper on the latest channel; its reply is not awaited.
    void send(const QString& command, const QVariantMap& content) {
        std::scoped_lock lock(m_lock);
        ASSERT_FALSE(m_channels.empty());
        write(*m_channels.back(),
              {++m_nextId,
               QFIPCFrame::Kind::Request,
               {{QStringLiteral("command"), command}, {QStringLiteral("content"), content}}});
    }
    /// The reply to `command` waits from now on until `releaseHeldReplies`.
    void holdRepliesTo(const QString& command) {
        std::scoped_lock lock(m_lock);
        m_held = command;
    }
    void releaseHeldReplies() {
        {
            std::scoped_lock lock(m_lock);
            m_held.clear();
        }
        m_released.notify_all();
    }
    QStringList commandsSeen() {
        std::scoped_lock lock(m_lock);
        return m_commands;
    }
    /// Waits until every channel's client has ended it and the channel's thread has returned.
    bool waitForChannelsToEnd() {
        const bool ended = eventually([&] {
            std::scoped_lock lock(m_lock);
            return m_open == 0;
        });
        std::scoped_lock lock(m_lock);
        for (const auto& channel : m_channels) {
            if (ended && channel->thread.joinable()) {
                channel->thread.join();
            }
        }
        return ended;
    }

private:
    struct Channel {
        QFFileDescriptor socket;
        std::mutex writeLock;
        std::thread thread;
    };

    void accept() {
        while (true) {
            const int client = ::accept4(m_listener.get(), nullptr, nullptr, SOCK_CLOEXEC);
            if (client < 0) {
                return;
            }
            std::scoped_lock lock(m_lock);
            auto channel = std::make_shared<Channel>();
            channel->socket = QFFileDescriptor(client);
            ++m_open;
            channel->thread = std::thread([this, channel = channel.get()] { serve(*channel); });
            m_channels.push_back(std::move(channel));
        }
    }

    void serve(Channel& channel) {
        while (const auto frame = read(channel.socket.get())) {
            if (frame->kind != QFIPCFrame::Kind::Request) {
                continue;
            }
            const QString command = frame->body.value(QStringLiteral("command")).toString();
            QVariantMap reply{{QStringLiteral("status"), QStringLiteral("OK")}};
            if (command == QStringLiteral("startOstrelleSSL")) {
                reply.insert(QStringLiteral("connectionUUID"), kUUID);
            }
            {
                std::unique_lock lock(m_lock);
                m_commands.append(command);
                m_released.wait(lock, [&] { return m_held != command; });
            }
            write(channel, {frame->id, QFIPCFrame::Kind::Reply, reply});
        }
        std::scoped_lock lock(m_lock);
        --m_open;
    }

    static std::optional<QFIPCFrame> read(int fd) {
        QByteArray header(QFIPCFrame::kHeaderSize, Qt::Uninitialized);
        if (::recv(fd, header.data(), size_t(header.size()), MSG_WAITALL) != header.size()) {
            return std::nullopt;
        }
        QByteArray payload(qsizetype(QFIPCFrame::payloadLength(header)), Qt::Uninitialized);
        if (::recv(fd, payload.data(), size_t(payload.size()), MSG_WAITALL) != payload.size()) {
            return std::nullopt;
        }
        QFResult<QFIPCFrame> frame = QFIPCFrame::decode(payload);
        return frame ? std::optional<QFIPCFrame>(std::move(frame).value()) : std::nullopt;
    }

    static void write(Channel& channel, const QFIPCFrame& frame) {
        const QFResult<QByteArray> bytes = QFIPCFrame::encode(frame);
        ASSERT_TRUE(bytes);
        std::scoped_lock lock(channel.writeLock);
        (void)QFIPCStream::writeAll(channel.socket.get(), bytes.value());
    }

    QFFileDescriptor m_listener;
    bool m_listening = false;
    std::thread m_acceptor;
    std::mutex m_lock; // guards the fields below
    std::condition_variable m_released;
    QString m_held;
    std::vector<std::shared_ptr<Channel>> m_channels;
    int m_open = 0;
    qint64 m_nextId = 0;
    QStringList m_commands;
};

// The end of a connection as the program sees it: the helper has the server's certificate judged
// for the logout and reports the end; the program closes the connection's channel and the global
// one, and exits. Nothing of either channel may still run by then.
TEST(CliConnectionTest, ClosedChannelsLeaveNoThreadRunning) {
    QTemporaryDir folder;
    const QString socketPath = folder.filePath(QStringLiteral("helper.socket"));
    BlockingHelper helper(socketPath);
    ASSERT_TRUE(helper.isListening());
    const qsizetype before = threadCount();

    const auto global = CliGlobalChannel::open(socketPath);
    ASSERT_TRUE(global);
    const auto connection = std::make_shared<CliConnection>(CliConnection::Answers{}, global);
    ASSERT_TRUE(connection->start(socketPath, QStringLiteral("remote 198.18.7.1\n")));
    helper.send(QStringLiteral("vpnNeedString"),
                {{QStringLiteral("connectionUUID"), kUUID},
                 {QStringLiteral("reference"), QStringLiteral("server_cert_verify")},
                 {QStringLiteral("data"), QStringLiteral("no certificate")}});
    EXPECT_TRUE(
        eventually([&] { return helper.commandsSeen().contains(QStringLiteral("sendString")); }));
    helper.send(QStringLiteral("vpnStateChanged"),
                {{QStringLiteral("connectionUUID"), kUUID}, {QStringLiteral("state"), 2}});
    EXPECT_TRUE(connection->waitForEnd(5s));

    EXPECT_TRUE(connection->close(5s));
    EXPECT_TRUE(global->close(5s));
    ASSERT_TRUE(helper.waitForChannelsToEnd());
    EXPECT_EQ(threadCount(), before);
}

// The connection ends while pathmoorctl waits for the reply to its DNS registration: it says
// so, and never that the connection is up, once it has heard the end.
TEST(CliConnectionTest, TheProgramNeverSaysConnectedOnceItHeardTheEnd) {
    QTemporaryDir folder;
    const QString socketPath = folder.filePath(QStringLiteral("helper.socket"));
    BlockingHelper helper(socketPath);
    ASSERT_TRUE(helper.isListening());
    helper.holdRepliesTo(QStringLiteral("setInterfaceDNS"));
    const QString profile = folder.filePath(QStringLiteral("profile.conf"));
    QFile file(profile);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write("remote 198.18.7.1\nwebport 443\n");
    file.close();

    QProcess program;
    program.setProcessChannelMode(QProcess::MergedChannels);
    program.start(QString::fromLatin1(PATHMOOR_CLI_PROGRAM),
                  {QStringLiteral("--socket"), socketPath, QStringLiteral("connect"), profile});
    QByteArray output;
    const auto printed = [&](const char* text) {
        return eventually([&] {
            program.waitForReadyRead(20);
            output += program.readAll();
            return output.contains(text);
        });
    };
    ASSERT_TRUE(printed("started")) << output.constData();
    const QVariantMap uuid{{QStringLiteral("connectionUUID"), kUUID}};
    for (const char* line : {"Interface, utun9", "DNS, 10.213.0.53", "DNSMode, full"}) {
        QVariantMap log = uuid;
        log.insert(QStringLiteral("logLevel"), 3);
        log.insert(QStringLiteral("logLine"), QString::fromLatin1(line));
        helper.send(QStringLiteral("vpnLogChanged"), log);
    }
    QVariantMap state = uuid;
    state.insert(QStringLiteral("state"), 0);
    helper.send(QStringLiteral("vpnStateChanged"), state);
    ASSERT_TRUE(printed("registering the DNS settings of utun9")) << output.constData();
    ASSERT_TRUE(eventually(
        [&] { return helper.commandsSeen().contains(QStringLiteral("setInterfaceDNS")); }));

    state.insert(QStringLiteral("state"), 2);
    helper.send(QStringLiteral("vpnStateChanged"), state);
    ASSERT_TRUE(printed("state 2 (disconnected)")) << output.constData();
    helper.releaseHeldReplies();
    ASSERT_TRUE(program.waitForFinished(10'000));
    output += program.readAll();
    const QList<QByteArray> lines = output.split('\n');
    const qsizetype ended = lines.indexOf("state 2 (disconnected)");
    for (qsizetype line = ended + 1; line < lines.size(); ++line) {
        EXPECT_FALSE(lines.at(line).startsWith("connected")) << output.constData();
    }
    EXPECT_TRUE(output.contains("the connection ended by itself")) << output.constData();
}

} // namespace
