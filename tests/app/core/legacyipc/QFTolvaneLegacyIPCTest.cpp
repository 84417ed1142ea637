// The earlier helper's socket channel: its client mode against its server mode, and against a raw
// peer where the peer must misbehave (replies out of order, a stalled reader, oversized frames).
#include "app/core/legacyipc/QFTolvaneLegacyIPC.h"

#include "app/core/legacyipc/LegacyIPCFrame.h"
#include "framework/core/QFFileDescriptor.h"
#include "tests/support/Eventually.h"

#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <cstring>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

using namespace std::chrono_literals;

namespace {

// The whole answer expected when a handler returns nothing. Tests compare it as a complete map, so
// an additional key in the channel's default answer would fail them too.
QVariantMap ok() {
    return {{QStringLiteral("status"), QStringLiteral("OK")}};
}

/// The server's owner: answers "automaticUpdateSupport" as an earlier helper does, echoes the
/// content of "echo", refuses "forbidden", and counts readers.
class HelperDelegate : public QFTolvaneLegacyIPCDelegate {
public:
    // The gate in front of processCommand: a command refused here is answered by the channel
    // itself and never reaches the handler, which is why "forbidden" is missing from the recorded
    // commands.
    bool validateCommand(const QString& command, const QVariantMap&,
                         const std::shared_ptr<QFTolvaneLegacyIPC>&) override {
        return command != QStringLiteral("forbidden");
    }
    std::optional<QVariantMap> processCommand(const QString& command, const QVariantMap& content,
                                              int client,
                                              const std::shared_ptr<QFTolvaneLegacyIPC>&) override {
        {
            // The lock covers only the recording, because the test thread may copy the lists while
            // a request is being handled. The answer is built after it is released.
            const std::scoped_lock lock(m_lock);
            m_commands.append(command);
            m_clients.push_back(client);
        }
        if (command == QStringLiteral("automaticUpdateSupport")) {
            return QVariantMap{{QStringLiteral("status"), QStringLiteral("OK")},
                               {QStringLiteral("updateSupport"), true}};
        }
        if (command == QStringLiteral("echo")) {
            return content;
        }
        // An empty answer is not a failure: the channel turns it into the map that ok() returns,
        // so the sender still gets a reply and does not wait on.
        return std::nullopt;
    }
    void clientConnected(const std::shared_ptr<QFTolvaneLegacyIPC>&) override { ++connected; }
    void clientDisconnected(const std::shared_ptr<QFTolvaneLegacyIPC>&) override { ++disconnected; }
    QStringList commands() const {
        // The list is copied under the lock, so the caller can compare its copy while further
        // commands are recorded.
        const std::scoped_lock lock(m_lock);
        return m_commands;
    }
    std::vector<int> clients() const {
        const std::scoped_lock lock(m_lock);
        return m_clients;
    }

    // Both counters are atomic because the test thread reads them while the channel may still be
    // calling the delegate.
    std::atomic<int> connected{0};
    std::atomic<int> disconnected{0};

private:
    mutable std::mutex m_lock; // guards m_commands, m_clients
    QStringList m_commands;
    std::vector<int> m_clients;
};

/// A peer written against the wire format alone: listens at a path, accepts one client, and
/// reads and writes whole frames on request.
class RawPeer {
public:
    // The socket is bound and listening once the constructor returns, so a client may connect
    // before accept() is called; the kernel keeps the connection queued until then. The peer must
    // therefore be built before its client connects.
    explicit RawPeer(const QString& path) {
        const QByteArray encoded = QFile::encodeName(path);
        // Zeroing the structure supplies the terminating null of the path, since the copy below
        // takes only the encoded characters.
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::memcpy(address.sun_path, encoded.constData(), static_cast<size_t>(encoded.size()));
        m_listening.reset(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
        // EXPECT and not ASSERT: a fatal assertion returns from the function with a value-less
        // return, which GoogleTest does not support in a constructor.
        EXPECT_EQ(
            ::bind(m_listening.get(), reinterpret_cast<const sockaddr*>(&address), sizeof(address)),
            0);
        EXPECT_EQ(::listen(m_listening.get(), 1), 0);
    }

    bool accept() {
        pollfd watched{m_listening.get(), POLLIN, 0};
        // Waiting with a limit turns a client that never connects into a failed check; a bare
        // accept would block the test for good.
        if (::poll(&watched, 1, 5000) != 1) {
            return false;
        }
        m_client.reset(::accept4(m_listening.get(), nullptr, nullptr, SOCK_CLOEXEC));
        return m_client.isValid();
    }

    /// The next whole message, or none when the client closed or 5 s passed.
    std::optional<QVariantMap> read() {
        QByteArray header;
        // The header tells how much to read next. For {"command":"ping"} it is 00 12 00 00 00, so
        // 0x12 = 18 bytes of JSON follow, and the read stops exactly where the next frame begins.
        if (!readBytes(LegacyIPCFrame::kHeaderSize, &header)) {
            return std::nullopt;
        }
        QByteArray json;
        if (!readBytes(LegacyIPCFrame::announcedLength(header), &json)) {
            return std::nullopt;
        }
        // A body that does not decode gives none as well, so callers cannot tell it from a closed
        // connection or a timeout.
        QFResult<QVariantMap> message = LegacyIPCFrame::decode(json);
        return message ? std::optional<QVariantMap>(message.value()) : std::nullopt;
    }

    // The fatal assertion needs a void function, and it leaves only this function, not the test
    // that called it. MSG_NOSIGNAL makes a write to a closed connection return an error, where
    // SIGPIPE would end the whole test process.
    void write(const QByteArray& bytes) {
        ASSERT_EQ(::send(m_client.get(), bytes.constData(), static_cast<size_t>(bytes.size()),
                         MSG_NOSIGNAL),
                  bytes.size());
    }

    // The client finds the waiting sender by "replyid". The peer's own "messageid" plays no part
    // in that, so one fixed value serves every reply.
    void reply(const QString& replyId, const QVariantMap& content) {
        write(LegacyIPCFrame::encode({{QStringLiteral("command"), QStringLiteral("reply")},
                                      {QStringLiteral("messageid"), QStringLiteral("900")},
                                      {QStringLiteral("replyid"), replyId},
                                      {QStringLiteral("content"), content}})
                  .value());
    }

    /// The client closed its end: the stream ends (after whatever it still held) within `limit`.
    bool clientClosed(std::chrono::milliseconds limit) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        // Bytes still queued have to be drained before the end of the stream shows. After the
        // blocked 8 MiB send there may be a good part of a frame in front of it, hence the large
        // buffer.
        char buffer[65536];
        while (std::chrono::steady_clock::now() < deadline) {
            pollfd watched{m_client.get(), POLLIN, 0};
            // Short waits of 100 ms let the loop look at the deadline again even when nothing
            // arrives.
            if (::poll(&watched, 1, 100) != 1) {
                continue;
            }
            const ssize_t count = ::recv(m_client.get(), buffer, sizeof(buffer), MSG_DONTWAIT);
            // Zero from recv is the orderly end of the stream, and the only outcome that counts as
            // closed.
            if (count == 0) {
                return true;
            }
            // EAGAIN and EINTR only mean "try again". Another error, such as a reset, is reported
            // as not closed and ends the wait early.
            if (count < 0 && errno != EAGAIN && errno != EINTR) {
                return false;
            }
        }
        return false;
    }

private:
    // Fills `into` with exactly `size` bytes or fails. A size of 0 succeeds without touching the
    // socket.
    bool readBytes(quint32 size, QByteArray* into) {
        into->resize(size);
        quint32 done = 0;
        while (done < size) {
            pollfd watched{m_client.get(), POLLIN, 0};
            // The 5 s apply to each piece and start anew after it, so a long message that keeps
            // arriving is not cut off.
            if (::poll(&watched, 1, 5000) != 1) {
                return false;
            }
            // A stream socket may hand over fewer bytes than asked for, so the loop goes on behind
            // those already stored. Asking for size - done keeps it from taking the start of the
            // next frame.
            const ssize_t count = ::recv(m_client.get(), into->data() + done, size - done, 0);
            if (count <= 0) {
                return false;
            }
            done += static_cast<quint32>(count);
        }
        return true;
    }

    QFFileDescriptor m_listening;
    QFFileDescriptor m_client;
};

// GoogleTest builds a new fixture for each test, so each one has its own temporary folder and
// delegate. The fixed socket name cannot collide between tests, and the counters start at zero.
class QFTolvaneLegacyIPCTest : public ::testing::Test {
protected:
    QString socketPath() const { return m_folder.filePath(QStringLiteral("helper.socket")); }

    /// A server of the channel's own, listening at `socketPath`.
    std::shared_ptr<QFTolvaneLegacyIPC> startServer() {
        auto server = QFTolvaneLegacyIPC::create(socketPath(), false);
        // The delegate is set before the thread starts, so that no client can be served without
        // it.
        server->setDelegate(m_helper);
        server->startServerOnThread();
        // The server comes up on another thread, so the call above can return before there is
        // anything to connect to. The socket file is the sign the test waits for.
        EXPECT_TRUE(eventually([this] { return QFile::exists(socketPath()); }));
        return server;
    }

    // The client gets no delegate, and so refuses whatever the server asks of it; the first test
    // relies on that. The server or a RawPeer must already be listening at the path.
    std::shared_ptr<QFTolvaneLegacyIPC> connectedClient() {
        auto client = QFTolvaneLegacyIPC::create(socketPath(), false);
        EXPECT_TRUE(client->connect());
        return client;
    }

    /// Every thread of `channel` has ended (its descriptors are closed).
    static void expectEnded(const std::shared_ptr<QFTolvaneLegacyIPC>& channel) {
        // Call this once something has ended the channel: its own shutdown() or the other side
        // closing. The limit makes a thread that hangs a failed check.
        EXPECT_TRUE(channel->waitUntilThreadsEnded(5s));
    }

    QTemporaryDir m_folder;
    std::shared_ptr<HelperDelegate> m_helper = std::make_shared<HelperDelegate>();
};

TEST_F(QFTolvaneLegacyIPCTest, ClientTalksToServerAsTheApplicationTalksToAnEarlierHelper) {
    const auto server = startServer();
    const auto client = connectedClient();

    const std::optional<QVariantMap> support =
        client->sendMessage(QStringLiteral("automaticUpdateSupport"));
    ASSERT_TRUE(support);
    // Only the presence of the key is checked, not its value.
    EXPECT_TRUE(support->contains(QStringLiteral("updateSupport")));

    const QVariantMap update{{QStringLiteral("appBundlePath"), QStringLiteral("/opt/A.app")}};
    EXPECT_EQ(client->sendMessage(QStringLiteral("updateHelper"), update), ok())
        << "a handler's empty answer is OK";
    // The content makes the trip through JSON twice, out and back, and has to compare equal
    // afterwards.
    EXPECT_EQ(client->sendMessage(QStringLiteral("echo"), update), update);

    const std::optional<QVariantMap> refused = client->sendMessage(QStringLiteral("forbidden"));
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->value(QStringLiteral("status")), QStringLiteral("INVALID"));
    // A refusal carries the refused request under "message", so the sender can see which one it
    // was.
    const QVariantMap request = refused->value(QStringLiteral("message")).toMap();
    EXPECT_EQ(request.value(QStringLiteral("command")), QStringLiteral("forbidden"));
    // Identifiers start at 1 and grow with each message: support is 1, updateHelper 2, echo 3 and
    // forbidden 4. They travel as strings.
    EXPECT_EQ(request.value(QStringLiteral("messageid")), QStringLiteral("4"))
        << "the fourth message this client sent";
    // A message sent without content is expected to arrive with an empty dictionary.
    EXPECT_EQ(request.value(QStringLiteral("content")), QVariantMap());

    EXPECT_EQ(m_helper->commands(),
              (QStringList{QStringLiteral("automaticUpdateSupport"), QStringLiteral("updateHelper"),
                           QStringLiteral("echo")}));
    EXPECT_EQ(server->clientCount(), 1);

    // The server asks the client, which has no delegate and refuses, naming the request.
    const std::optional<QVariantMap> asked =
        server->sendMessageToFirstClient(QStringLiteral("ping"));
    ASSERT_TRUE(asked);
    EXPECT_EQ(asked->value(QStringLiteral("status")), QStringLiteral("INVALID"));
    EXPECT_FALSE(client->sendMessageToFirstClient(QStringLiteral("ping"))) << "client mode";

    client->shutdown();
    expectEnded(client);
    // The server notices the closed connection on its own time, so the count is polled. It must
    // reach 0 before shutdownIfNoClients() below can be expected to agree.
    EXPECT_TRUE(eventually([&] { return server->clientCount() == 0; }));
    // Polled separately from the count, as the callback need not have run at the moment the count
    // drops.
    EXPECT_TRUE(eventually([this] { return m_helper->disconnected == 1; }));
    EXPECT_EQ(m_helper->connected, 1);
    EXPECT_TRUE(server->shutdownIfNoClients());
    expectEnded(server);
    // Checked only after the server's threads have ended, so the removal has to be finished by
    // then.
    EXPECT_FALSE(QFile::exists(socketPath())) << "the server removes its socket file";
}

TEST_F(QFTolvaneLegacyIPCTest, ConcurrentSendersEachGetTheirOwnReply) {
    const auto server = startServer();
    const auto client = connectedClient();
    constexpr int kThreads = 8;
    constexpr int kRequests = 25;
    std::atomic<int> mismatches{0};
    std::vector<std::thread> senders;
    for (int t = 0; t < kThreads; ++t) {
        // `t` is captured by value because the loop changes it while the threads run. The other
        // captures are references, which hold because all threads are joined before those
        // variables go away.
        senders.emplace_back([&, t] {
            for (int i = 0; i < kRequests; ++i) {
                // Payloads above 1,024 bytes travel in several pieces and arrive whole.
                const QVariantMap content{
                    {QStringLiteral("sender"), t},
                    {QStringLiteral("request"), i},
                    {QStringLiteral("padding"), QString(1500 + t * 100 + i, QLatin1Char('x'))}};
                // Sender and request number make each content unique, so a reply handed to the
                // wrong thread shows as a mismatch; a missing reply counts as one too. The padding
                // grows up to 1500 + 7 * 100 + 24 = 2,224 characters.
                if (client->sendMessage(QStringLiteral("echo"), content) != content) {
                    ++mismatches;
                }
            }
        });
    }
    for (std::thread& sender : senders) {
        sender.join();
    }
    EXPECT_EQ(mismatches, 0);
    // 8 * 25 = 200 commands: none was lost and none handled twice.
    EXPECT_EQ(m_helper->commands().size(), kThreads * kRequests);

    // Only the server is shut down. The client has to notice the closed connection and end its
    // threads by itself.
    server->shutdown();
    expectEnded(server);
    expectEnded(client);
    EXPECT_TRUE(client->isShutDown()) << "the server's end closed the client's connection";
    EXPECT_FALSE(client->sendMessage(QStringLiteral("echo")));
}

TEST_F(QFTolvaneLegacyIPCTest, RepliesAreMatchedByIdentifierWhateverTheirOrder) {
    RawPeer peer(socketPath());
    const auto client = connectedClient();
    ASSERT_TRUE(peer.accept());

    // sendMessage() blocks until its reply comes, so each request needs a thread of its own while
    // this one plays the peer.
    auto first = std::async(std::launch::async,
                            [&] { return client->sendMessage(QStringLiteral("first")); });
    // The first request is read before the second sender starts. That fixes which of them gets
    // identifier 1 and which gets 2.
    const std::optional<QVariantMap> firstRequest = peer.read();
    ASSERT_TRUE(firstRequest);
    auto second = std::async(std::launch::async,
                             [&] { return client->sendMessage(QStringLiteral("second")); });
    const std::optional<QVariantMap> secondRequest = peer.read();
    ASSERT_TRUE(secondRequest);
    EXPECT_EQ(firstRequest->value(QStringLiteral("messageid")), QStringLiteral("1"));
    EXPECT_EQ(secondRequest->value(QStringLiteral("messageid")), QStringLiteral("2"));

    // Noise first: a reply nobody waits for, and a message whose content is not a dictionary.
    peer.reply(QStringLiteral("77"), {{QStringLiteral("for"), QStringLiteral("nobody")}});
    // This reply names a request that is waiting, yet its content is a string. It must be dropped
    // without using up the wait, since the proper reply to 1 below still has to reach its sender.
    peer.write(LegacyIPCFrame::encode({{QStringLiteral("command"), QStringLiteral("reply")},
                                       {QStringLiteral("messageid"), QStringLiteral("901")},
                                       {QStringLiteral("replyid"), QStringLiteral("1")},
                                       {QStringLiteral("content"), QStringLiteral("text")}})
                   .value());
    EXPECT_EQ(first.wait_for(100ms), std::future_status::timeout) << "noise released a sender";

    // The second request is answered first: matching by arrival would give each sender the other's
    // content.
    peer.reply(QStringLiteral("2"), {{QStringLiteral("for"), QStringLiteral("second")}});
    peer.reply(QStringLiteral("1"), {{QStringLiteral("for"), QStringLiteral("first")}});
    // The wait comes before get(), which has no limit and would hang the test if a reply went
    // missing.
    ASSERT_EQ(first.wait_for(5s), std::future_status::ready);
    ASSERT_EQ(second.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(first.get(), (QVariantMap{{QStringLiteral("for"), QStringLiteral("first")}}));
    EXPECT_EQ(second.get(), (QVariantMap{{QStringLiteral("for"), QStringLiteral("second")}}));

    client->shutdown();
    expectEnded(client);
}

TEST_F(QFTolvaneLegacyIPCTest, ShutdownReleasesASendBlockedOnAPeerThatDoesNotRead) {
    RawPeer peer(socketPath());
    const auto client = connectedClient();
    ASSERT_TRUE(peer.accept());

    // A waiting sender, and a sender whose frame is far larger than the socket's buffers: it
    // blocks inside the kernel holding the send lock, since the peer never reads.
    auto waiting = std::async(std::launch::async,
                              [&] { return client->sendMessage(QStringLiteral("waiting")); });
    // Reading this request shows that the first sender's frame is out, leaving it only a reply to
    // wait for. From here until the shutdown the peer reads nothing more.
    const std::optional<QVariantMap> request = peer.read();
    ASSERT_TRUE(request);
    auto blocked = std::async(std::launch::async, [&] {
        return client->sendMessage(
            QStringLiteral("large"),
            {{QStringLiteral("data"), QString(8 * 1024 * 1024, QLatin1Char('y'))}});
    });
    // A timeout is the wanted result: the sender is still stuck, so the shutdown below really
    // meets a send in progress.
    EXPECT_EQ(blocked.wait_for(200ms), std::future_status::timeout) << "the peer read it all";

    // Shutdown runs on its own thread so that a deadlock shows as a missed wait. To pass, it must
    // get through while the blocked sender holds the send lock.
    auto shuttingDown = std::async(std::launch::async, [&] { client->shutdown(); });
    ASSERT_EQ(shuttingDown.wait_for(5s), std::future_status::ready) << "shutdown deadlocked";
    ASSERT_EQ(blocked.wait_for(5s), std::future_status::ready) << "the failing send hangs";
    ASSERT_EQ(waiting.wait_for(5s), std::future_status::ready) << "the waiting sender hangs";
    // Both senders return none: one because its send failed, the other because its reply can no
    // longer come.
    EXPECT_FALSE(blocked.get());
    EXPECT_FALSE(waiting.get());
    expectEnded(client);
    EXPECT_TRUE(peer.clientClosed(5s)) << "the reader closes the socket once it has ended";

    // Shut down twice, and sending afterwards: nothing happens, at once.
    client->shutdown();
    EXPECT_FALSE(client->sendMessage(QStringLiteral("after")));
    // The peer's listening socket is still open, so this refusal comes from the channel's own
    // state and not from a missing listener.
    EXPECT_FALSE(client->connect()) << "a channel is never reconnected";
}

TEST_F(QFTolvaneLegacyIPCTest, FramesTheReaderRefusesEndTheConnectionAndReleaseSenders) {
    // Builds a header by hand: the marker byte 0, then the length with its lowest byte first. A
    // length of 7 gives 00 07 00 00 00.
    const auto header = [](quint32 length) {
        QByteArray bytes(1, '\0');
        for (int shift = 0; shift < 32; shift += 8) {
            bytes.append(static_cast<char>((length >> shift) & 0xff));
        }
        return bytes;
    };
    // The first three cases are refused by length alone. 0xffffffff would become -1 in a signed
    // 32-bit integer and slip past a check of the upper limit only. In the last two the announced
    // length matches the body, "[1,2,3]" being 7 bytes and "{oops" 5, so it is the decoding that
    // refuses them.
    const struct Case {
        const char* name;
        QByteArray bytes;
    } cases[] = {
        // Only the header comes: a reader that allocated and waited for the body would hang.
        {"above the cap", header(LegacyIPCFrame::kMaxLength + 1)},
        {"largest length", header(0xffffffffu)},
        {"zero length", header(0)},
        {"not a dictionary", header(7) + QByteArray("[1,2,3]")},
        {"not JSON", header(5) + QByteArray("{oops")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case has its own path, such as "above-the-cap", because binding to a socket file
        // that already exists fails.
        const QString path = m_folder.filePath(
            QString::fromLatin1(c.name).replace(QLatin1Char(' '), QLatin1Char('-')));
        RawPeer peer(path);
        const auto client = QFTolvaneLegacyIPC::create(path, false);
        ASSERT_TRUE(client->connect());
        ASSERT_TRUE(peer.accept());
        auto waiting = std::async(std::launch::async,
                                  [&] { return client->sendMessage(QStringLiteral("waiting")); });
        // The request must be out before the bad frame goes in. Otherwise the sender could fail
        // merely because the channel was already closed, and its release would go untested.
        ASSERT_TRUE(peer.read());

        peer.write(c.bytes);
        ASSERT_EQ(waiting.wait_for(5s), std::future_status::ready);
        EXPECT_FALSE(waiting.get());
        // Checked at once and without polling, so the channel has to count as shut down by the
        // time it releases its senders.
        EXPECT_TRUE(client->isShutDown());
        EXPECT_TRUE(peer.clientClosed(5s));
        expectEnded(client);
    }
}

TEST_F(QFTolvaneLegacyIPCTest, ServerDropsAClientThatSendsAnOversizedFrameAndServesTheOthers) {
    const auto server = startServer();
    const auto good = connectedClient();

    // A plain socket stands in for the client because it can send a header with no body behind it.
    QFFileDescriptor bad(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const QByteArray path = QFile::encodeName(socketPath());
    std::memcpy(address.sun_path, path.constData(), static_cast<size_t>(path.size()));
    ASSERT_EQ(::connect(bad.get(), reinterpret_cast<const sockaddr*>(&address), sizeof(address)),
              0);
    // connect() succeeds as soon as the connection is queued. Without this wait, the check for one
    // client below could pass before the server had counted the bad one.
    ASSERT_TRUE(eventually([&] { return server->clientCount() == 2; }));
    // The marker comes first, then the length from its lowest byte: 00 00 00 40 is 0x40000000, or
    // 1,073,741,824 bytes.
    const char oversized[] = {0, 0, 0, 0, 0x40}; // 1 GiB announced
    ASSERT_EQ(::send(bad.get(), oversized, sizeof(oversized), MSG_NOSIGNAL), 5);

    EXPECT_TRUE(eventually([&] { return server->clientCount() == 1; }));
    char byte = 0;
    EXPECT_EQ(::recv(bad.get(), &byte, 1, 0), 0) << "the server closed the bad client";
    // The refused frame ends one connection only; the other client's still answers.
    EXPECT_EQ(good->sendMessage(QStringLiteral("echo"), {{QStringLiteral("still"), true}}),
              (QVariantMap{{QStringLiteral("still"), true}}));

    // `good` is never shut down here, so its threads end because the server closes the connection.
    server->shutdown();
    expectEnded(server);
    expectEnded(good);
}

TEST_F(QFTolvaneLegacyIPCTest, ConnectingToNothingFailsAndSendsNothing) {
    const auto client = QFTolvaneLegacyIPC::create(socketPath(), false);
    EXPECT_FALSE(client->connect());
    EXPECT_FALSE(client->sendMessage(QStringLiteral("automaticUpdateSupport")));
    client->shutdown();
    // A channel that never connected must still report its threads as ended, so cleaning up needs
    // no special case.
    EXPECT_TRUE(client->waitUntilThreadsEnded(1s));
}

TEST(LegacyIPCFrameTest, IdentifiersCountUpAndWrapToZero) {
    // From 0 the next identifier is 1, the number the other tests see on a client's first message.
    EXPECT_EQ(QFTolvaneLegacyIPC::nextMessageId(0), 1);
    EXPECT_EQ(QFTolvaneLegacyIPC::nextMessageId(41), 42);
    // Adding 1 to INT_MAX would overflow a signed integer, which is undefined in C++, so the wrap
    // has to be an explicit case.
    EXPECT_EQ(QFTolvaneLegacyIPC::nextMessageId(INT_MAX), 0);
}

TEST(LegacyIPCFrameTest, FrameIsMarkerLittleEndianLengthAndCompactJson) {
    const QByteArray frame =
        LegacyIPCFrame::encode({{QStringLiteral("command"), QStringLiteral("ping")}}).value();
    const QByteArray json("{\"command\":\"ping\"}");
    // Compact JSON has no spaces: 18 bytes here, so the frame is 23. The assertion is fatal
    // because the checks below index into the frame.
    ASSERT_EQ(frame.size(), 5 + json.size());
    EXPECT_EQ(frame.at(0), '\0');
    EXPECT_EQ(LegacyIPCFrame::announcedLength(frame.left(5)), static_cast<quint32>(json.size()));
    // The size is passed explicitly because the literal contains null bytes; without it the array
    // would end after 0x12.
    EXPECT_EQ(frame.mid(1, 4), QByteArray("\x12\x00\x00\x00", 4));
    EXPECT_EQ(frame.mid(5), json);
    // The accepted range runs from 1 to kMaxLength, both included.
    EXPECT_FALSE(LegacyIPCFrame::acceptsLength(0));
    EXPECT_TRUE(LegacyIPCFrame::acceptsLength(LegacyIPCFrame::kMaxLength));
    EXPECT_FALSE(LegacyIPCFrame::acceptsLength(LegacyIPCFrame::kMaxLength + 1));
}

} // namespace
