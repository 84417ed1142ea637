/*
 * Tests the plain TCP socket over loopback: connecting, running out of time, reading up to a
 * terminator, writing, closing from another thread and serving clients. A lambda given to
 * LoopbackPeer usually plays the remote end on a raw descriptor, while the test drives a
 * QFTCPSocket against it. Promises, atomics and checks that a thread is blocked put the steps of
 * the two sides in order, so that a close or a signal falls into a wait already in progress.
 * Elapsed times are held between bounds that tell one cause of a return from another, and
 * descriptor counts show whether a socket was left open.
 */
#include "framework/net/sockets/QFTCPSocket.h"
#include "framework/net/sockets/QFTCPSocketServerDelegate.h"

#include "framework/core/QFBuffer.h"
#include "tests/support/Eventually.h"
#include "tests/support/ThreadBlocked.h"
#include "tests/support/net/LoopbackPeer.h"

#include <QDir>

#include <gtest/gtest.h>

#include <sys/ioctl.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <future>
#include <pthread.h>
#include <thread>
#include <vector>

using namespace std::chrono_literals;

namespace {

// Counts for the whole process, the peer's descriptors included, so only the difference between
// two calls means something. QDir::System is needed because the links of sockets and pipes do not
// lead to regular files, and QDir::Files alone would leave them out.
int openDescriptors() {
    return static_cast<int>(
        QDir(QStringLiteral("/proc/self/fd")).entryList(QDir::Files | QDir::System).size());
}

// The steady clock keeps the time bounds valid when the wall clock is set during a test.
double secondsSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

TEST(QFTCPSocket, ConnectsByNameAndAddressAndRefusesWhatItCannotReach) {
    // The 2 matches the two connects that succeed below, one by name and one by address; the
    // refused ones never get this far.
    LoopbackPeer peer([](int fd) { LoopbackPeer::readToEnd(fd, 5s); }, 2);
    QFTCPSocket socket;
    EXPECT_EQ(socket.socketState(), QFTCPSocket::SocketState::NotConnected);
    // A null and an empty name are both refused, although the port has a listener.
    EXPECT_FALSE(socket.connectToHost(QString(), peer.port(), 5));
    EXPECT_FALSE(socket.connectToHost(QStringLiteral(""), peer.port(), 5));
    ASSERT_TRUE(socket.connectToHost(QStringLiteral("localhost"), peer.port(), 5));
    EXPECT_TRUE(socket.isOpen());
    EXPECT_EQ(socket.remoteHost(), QStringLiteral("localhost"));
    EXPECT_EQ(socket.remotePort(), peer.port());
    socket.close();
    EXPECT_EQ(socket.socketState(), QFTCPSocket::SocketState::Closed);
    // Closing forgets the name, so a later connect by address cannot show a stale one.
    EXPECT_TRUE(socket.remoteHost().isNull());
    socket.close(); // nothing the second time

    ASSERT_TRUE(socket.connectTo(QFIPAddress(QStringLiteral("127.0.0.1")), peer.port(), 5));
    // Connecting by address leaves the host name null: only connectToHost has a name to remember.
    EXPECT_TRUE(socket.remoteHost().isNull());
    socket.close();

    QFTCPSocket other;
    EXPECT_FALSE(other.connectTo(QFIPAddress(QStringLiteral("::1")), peer.port(), 5));
    // The address is reachable here, so the refusal comes from the port: -1 lies outside 0 to
    // 65535.
    EXPECT_FALSE(other.connectTo(QFIPAddress(QStringLiteral("127.0.0.1")), -1, 5));
    EXPECT_FALSE(other.connectToHost(QStringLiteral("127.0.0.1"), LoopbackPeer::unusedPort(), 5));
    EXPECT_FALSE(other.isOpen());
    // Reading without a connection gives no text and writing gives -1. QString compares null and
    // empty as equal, so this line accepts either.
    EXPECT_EQ(other.readLineWithTimeout(1), QString());
    EXPECT_EQ(other.sendRawData("x", 1, true), -1);
}

TEST(QFTCPSocket, ErrorPathsAndReconnectsLeaveNoDescriptorBehind) {
    LoopbackPeer peer([](int fd) { LoopbackPeer::readToEnd(fd, 5s); }, 2);
    // Counted after the peer is set up, so that whatever it holds open from the start belongs to
    // the baseline.
    const int before = openDescriptors();
    {
        QFTCPSocket socket;
        ASSERT_TRUE(socket.connectToHost(QStringLiteral("127.0.0.1"), peer.port(), 5));
        // Connecting again while open replaces the connection; the descriptor of the first one has
        // to be closed on the way, or the count below stays one too high.
        ASSERT_TRUE(socket.connectToHost(QStringLiteral("127.0.0.1"), peer.port(), 5));
        // A reconnect that fails still gives up the connection held before: the socket ends
        // closed, not on its old peer.
        EXPECT_FALSE(
            socket.connectToHost(QStringLiteral("127.0.0.1"), LoopbackPeer::unusedPort(), 5));
        EXPECT_FALSE(socket.isOpen());
        // The peer accepts on its own thread, maybe only now, and closes its end once it sees
        // ours go: wait until it has taken both connections and the count is back where it was.
        EXPECT_TRUE(
            eventually([&] { return peer.accepted() == 2 && openDescriptors() == before; }));
    }
    // The destructor of an already closed socket must not change the count either.
    EXPECT_EQ(openDescriptors(), before);
}

TEST(QFTCPSocket, AConnectThatRunsOutOfTimeOrIsClosedLeavesNothingOpen) {
    // A listener that never accepts, with its queue filled: further handshakes go unanswered.
    QFTCPSocket listener;
    const QFIPAddress loopback(QStringLiteral("127.0.0.1"));
    // Port 0 lets the system pick a free port; on a listening socket remotePort() then tells which
    // one it was.
    ASSERT_TRUE(listener.listenOnAddress(&loopback, 0));
    ::listen(listener.fileDescriptor(), 0);
    // Keeps the connected sockets alive: each holds its place in the listener's queue, and
    // destroying one would close it.
    std::vector<std::unique_ptr<QFTCPSocket>> queued;
    // Eight is only an upper bound. The first connect that fails within its second shows that the
    // queue takes no more, and the loop ends there.
    for (int i = 0; i < 8; ++i) { // until the queue is full
        queued.push_back(std::make_unique<QFTCPSocket>());
        if (!queued.back()->connectToHost(QStringLiteral("127.0.0.1"), listener.remotePort(), 1)) {
            break;
        }
    }
    // Taken with the listener and the queued sockets open, so the attempts below must come back to
    // exactly this number.
    const int before = openDescriptors();
    QFTCPSocket socket;
    auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(socket.connectToHost(QStringLiteral("127.0.0.1"), listener.remotePort(), 1));
    // The lower bound shows that the connect waited out its one second instead of being refused at
    // once; the upper one that it did not go on much longer.
    EXPECT_GE(secondsSince(start), 0.9);
    EXPECT_LT(secondsSince(start), 3.0);
    EXPECT_EQ(socket.socketState(), QFTCPSocket::SocketState::NotConnected);
    EXPECT_EQ(openDescriptors(), before);

    // Read here and not in the lambda, where it would name the closing thread instead of the one
    // that connects.
    const pid_t connecting = currentThreadId();
    std::thread closer([&] {
        EXPECT_TRUE(eventuallyBlocked(connecting)); // the connect below waits for an answer
        socket.close();                             // ends the wait of a connect in progress
    });
    start = std::chrono::steady_clock::now();
    // The limit of 20 s lies far beyond the 5 s allowed below, so a return in time can only come
    // from the close.
    EXPECT_FALSE(socket.connectToHost(QStringLiteral("127.0.0.1"), listener.remotePort(), 20));
    closer.join();
    EXPECT_LT(secondsSince(start), 5.0);
    EXPECT_EQ(openDescriptors(), before);
}

TEST(QFTCPSocket, TerminatedReadStopsRightAfterTheTerminator) {
    LoopbackPeer peer([](int fd) {
        LoopbackPeer::sendAll(fd, "HTTP/1.0 200 OK\r\nServer: x\r\n\r\nBODY");
        LoopbackPeer::readToEnd(fd, 5s);
    });
    QFTCPSocket socket;
    ASSERT_TRUE(socket.connectToHost(QStringLiteral("127.0.0.1"), peer.port(), 5));
    // The terminator belongs to the result. The peer sends "BODY" along with the header, so a read
    // that took more than it returns would lose the start of it.
    EXPECT_EQ(socket.readStringTerminatedBy(QStringLiteral("\r\n\r\n"), 5),
              QStringLiteral("HTTP/1.0 200 OK\r\nServer: x\r\n\r\n"));
    char next = 0;
    // A single attempt may find nothing yet, so it is repeated until one byte comes.
    ASSERT_TRUE(eventually([&] { return socket.rawReadToData(&next, 1) == 1; }));
    EXPECT_EQ(next, 'B');
    // The terminator is given as bytes with a length. "B" is already taken, so the result is
    // "ODY", again with the terminator at its end.
    std::unique_ptr<QFBuffer> rest = socket.readDataTerminatedBy("DY", 2, 5);
    ASSERT_TRUE(rest);
    EXPECT_EQ(rest->rawData(), QByteArray("ODY"));
}

TEST(QFTCPSocket, AReadIntoABufferWithoutRoomTakesNothingFromTheStream) {
    LoopbackPeer peer([](int fd) {
        LoopbackPeer::sendAll(fd, "0123456789");
        LoopbackPeer::readToEnd(fd, 5s);
    });
    QFTCPSocket socket;
    ASSERT_TRUE(socket.connectToHost(QStringLiteral("127.0.0.1"), peer.port(), 5));
    QFBuffer small(4);
    // Ten bytes are asked for and only four fit: the call fails as a whole instead of filling the
    // buffer with "0123". The second buffer then gets all ten digits, which proves that none were
    // consumed here.
    EXPECT_EQ(socket.readData(10, small), -1);
    EXPECT_EQ(small.length(), 0);
    QFBuffer room(16);
    qint64 received = 0;
    ASSERT_TRUE(eventually([&] {
        // A failed attempt returns a negative value; it counts as zero so that it does not spoil
        // the sum.
        received += std::max<qint64>(socket.readData(10, room), 0);
        return received == 10;
    }));
    EXPECT_EQ(room.rawData(), QByteArray("0123456789"));
}

TEST(QFTCPSocket, SlowPartialRepliesArriveWhole) {
    LoopbackPeer peer([](int fd) {
        // Nine bytes with 20 ms after each take at least 180 ms, so the line has to be put
        // together from many short reads.
        for (const char c : QByteArray("line one\n")) {
            LoopbackPeer::sendAll(fd, QByteArray(1, c));
            std::this_thread::sleep_for(20ms); // the peer trickles its reply
        }
        LoopbackPeer::readToEnd(fd, 5s);
    });
    QFTCPSocket socket;
    ASSERT_TRUE(socket.connectToHost(QStringLiteral("127.0.0.1"), peer.port(), 5));
    EXPECT_EQ(socket.readLineWithTimeout(5), QStringLiteral("line one\n"));
}

TEST(QFTCPSocket, TerminatedReadGivesUpOnWholeSecondsAndOnADroppedPeer) {
    // Holds the peer's end open until the checks are done; without it the read could end on a
    // closed stream instead of on its limit.
    std::promise<void> done;
    std::shared_future<void> finished = done.get_future().share();
    LoopbackPeer silent([finished](int fd) {
        LoopbackPeer::sendAll(fd, "no end");
        finished.wait_for(10s);
    });
    QFTCPSocket socket;
    ASSERT_TRUE(socket.connectToHost(QStringLiteral("127.0.0.1"), silent.port(), 5));
    const auto start = std::chrono::steady_clock::now();
    // 2 s leaves 1 whole second to wait once the first bytes are in.
    EXPECT_TRUE(socket.readLineWithTimeout(2).isNull());
    EXPECT_GE(secondsSince(start), 0.9);
    EXPECT_LT(secondsSince(start), 2.5);
    // Running out of time drops the partial line from the result but leaves the connection usable,
    // unlike the end of the stream below.
    EXPECT_TRUE(socket.isOpen());
    done.set_value();

    // This peer returns right after sending, which ends the stream in the middle of a line. The
    // reader gets a null string, not the half line.
    LoopbackPeer dropping([](int fd) { LoopbackPeer::sendAll(fd, "half a li"); });
    QFTCPSocket other;
    ASSERT_TRUE(other.connectToHost(QStringLiteral("127.0.0.1"), dropping.port(), 5));
    EXPECT_TRUE(other.readLineWithTimeout(5).isNull());
    EXPECT_FALSE(other.isOpen()); // end of stream closes the socket
    EXPECT_EQ(other.readLineWithTimeout(5), QString());
}

// Global because a signal handler is a plain function pointer: its lambda can capture nothing.
std::atomic<bool> g_signalHandled{false};

TEST(QFTCPSocket, ASignalDuringATerminatedReadKeepsWhatWasRead) {
    g_signalHandled = false;
    // The zeroed structure leaves SA_RESTART off, so the kernel does not quietly resume an
    // interrupted receive and the socket's own handling is what gets tested.
    struct sigaction action = {};
    action.sa_handler = [](int) { g_signalHandled = true; };
    sigemptyset(&action.sa_mask);
    struct sigaction previous = {};
    ASSERT_EQ(sigaction(SIGUSR1, &action, &previous), 0);
    std::promise<void> go;
    std::shared_future<void> resume = go.get_future().share();
    // Sends the line in two parts and holds back the second until the signal was handled. If "abc"
    // were dropped on the interruption, the result would be "def\n".
    LoopbackPeer peer([resume](int fd) {
        LoopbackPeer::sendAll(fd, "abc");
        resume.wait_for(10s);
        LoopbackPeer::sendAll(fd, "def\n");
        LoopbackPeer::readToEnd(fd, 2s);
    });
    QFTCPSocket socket;
    ASSERT_TRUE(socket.connectToHost(QStringLiteral("127.0.0.1"), peer.port(), 5));
    QString line;
    std::atomic<pid_t> readerId{0};
    std::thread reader([&] {
        readerId = currentThreadId();
        line = socket.readLineWithTimeout(10);
    });
    // "abc" is read (nothing is left queued) and the reader waits for more.
    ASSERT_TRUE(eventually([&] {
        int queued = -1;
        // The id is checked first, since the other conditions mean nothing before the reader runs.
        // The blocked check gets 0 ms because the outer wait already repeats it.
        return readerId.load() != 0 && ::ioctl(socket.fileDescriptor(), FIONREAD, &queued) == 0 &&
               queued == 0 && eventuallyBlocked(readerId.load(), 0ms);
    }));
    pthread_kill(reader.native_handle(), SIGUSR1); // its wait ends with EINTR
    ASSERT_TRUE(eventually([] { return g_signalHandled.load(); }));
    go.set_value();
    reader.join();
    EXPECT_EQ(line, QStringLiteral("abcdef\n"));
    // Puts the earlier handler back, so that later tests in this process do not inherit this one.
    sigaction(SIGUSR1, &previous, nullptr);
}

TEST(QFTCPSocket, ReadUntilCloseHonoursItsLimit) {
    const QByteArray payload(1000, 'p');
    LoopbackPeer peer([&payload](int fd) { LoopbackPeer::sendAll(fd, payload); }, 2);
    QFTCPSocket socket;
    ASSERT_TRUE(socket.connectToHost(QStringLiteral("127.0.0.1"), peer.port(), 5));
    // A limit of 0 means no limit: all 1000 bytes arrive, and the end of the stream closes the
    // socket.
    std::unique_ptr<QFBuffer> all = socket.readDataUntilCloseWithTimeout(5, 0);
    ASSERT_TRUE(all);
    EXPECT_EQ(all->rawData(), payload);
    EXPECT_FALSE(socket.isOpen());

    ASSERT_TRUE(socket.connectToHost(QStringLiteral("127.0.0.1"), peer.port(), 5));
    // With a limit of 100 the read returns exactly 100 of the 1000 bytes.
    std::unique_ptr<QFBuffer> limited = socket.readDataUntilCloseWithTimeout(5, 100);
    ASSERT_TRUE(limited);
    EXPECT_EQ(limited->length(), 100);
}

TEST(QFTCPSocket, CloseFromAnotherThreadWakesABlockedReader) {
    std::promise<void> done;
    std::shared_future<void> finished = done.get_future().share();
    // Never sends and holds the connection, so nothing but the close can end the read.
    LoopbackPeer peer([finished](int) { finished.wait_for(20s); });
    const int before = openDescriptors();
    auto socket = std::make_shared<QFTCPSocket>();
    ASSERT_TRUE(socket->connectToHost(QStringLiteral("127.0.0.1"), peer.port(), 5));
    std::atomic<bool> returned{false};
    std::atomic<pid_t> readerId{0};
    std::thread reader([&] {
        readerId = currentThreadId();
        EXPECT_TRUE(socket->readLineWithTimeout(30).isNull());
        returned = true;
    });
    ASSERT_TRUE(eventually([&] { return readerId.load() != 0; }));
    ASSERT_TRUE(eventuallyBlocked(readerId.load())); // the reader waits in the kernel
    const auto start = std::chrono::steady_clock::now();
    socket->close();
    EXPECT_TRUE(eventually([&] { return returned.load(); }, 5000ms));
    reader.join();
    // Far below the reader's own limit of 30 s, so the close woke it and not the timeout.
    EXPECT_LT(secondsSince(start), 2.0);
    EXPECT_EQ(socket->fileDescriptor(), -1); // closed by the reader once it let go
    // Let go only now: an earlier release would end the stream and could wake the reader in place
    // of the close.
    done.set_value();
    EXPECT_TRUE(eventually([&] { return openDescriptors() == before; }));
}

TEST(QFTCPSocket, WritesWholeBlocksAndSingleAttempts) {
    const QByteArray big(8 * 1024 * 1024, 'w');
    std::atomic<qsizetype> received{0};
    // Stores the size only when the stream ends. The block below therefore limits the client's
    // lifetime, whose end closes the connection.
    LoopbackPeer reader([&](int fd) { received = LoopbackPeer::readToEnd(fd, 20s).size(); });
    {
        QFTCPSocket socket;
        ASSERT_TRUE(socket.connectToHost(QStringLiteral("127.0.0.1"), reader.port(), 5));
        EXPECT_EQ(socket.sendRawData(big.constData(), static_cast<int>(big.size()), true, 20),
                  big.size());
        auto buffer = QFBuffer::create(16);
        buffer->writeData("0123456789");
        // A buffer sent whole is emptied as well: the return value is 10 and its length drops to
        // 0.
        EXPECT_EQ(socket.sendBuffer(*buffer, true), 10);
        EXPECT_EQ(buffer->length(), 0);
        // Null data counts as nothing to send and gives 0, not the -1 of a closed socket.
        EXPECT_EQ(socket.sendRawData(nullptr, 5, true), 0);
    }
    // 8 MiB and the ten digits, 8388618 bytes in total; the null send added none.
    EXPECT_TRUE(eventually([&] { return received.load() == big.size() + 10; }, 20000ms));

    std::promise<void> done;
    std::shared_future<void> finished = done.get_future().share();
    LoopbackPeer stalled([finished](int) { finished.wait_for(20s); });
    QFTCPSocket socket;
    ASSERT_TRUE(socket.connectToHost(QStringLiteral("127.0.0.1"), stalled.port(), 5));
    qint64 sent = 0;
    do { // without waiting, a full send buffer takes nothing
        sent = socket.sendRawData(big.constData(), static_cast<int>(big.size()), false);
    } while (sent > 0);
    // Zero means "not now" and leaves the socket open, while -1 would mean failure. The loop ends
    // on both, so the difference is checked here.
    EXPECT_EQ(sent, 0);
    EXPECT_TRUE(socket.isOpen());
    done.set_value();
}

} // namespace

namespace {

// Answers each client with one line and closes it. The line read keeps its newline, so "ada\n"
// becomes "hello ada\n" and the client can read the reply as a line too. The counter is atomic so
// that the test may read it from its own thread.
class Greeter : public QFTCPSocketServerDelegate {
public:
    std::atomic<int> clients{0};
    void clientConnected(const std::shared_ptr<QFTCPSocket>& socket) override {
        ++clients;
        EXPECT_TRUE(socket->isOpen());
        EXPECT_TRUE(socket->remoteHost().isNull());
        const QString name = socket->readLineWithTimeout(5);
        socket->sendString(QStringLiteral("hello ") + name);
        socket->close();
    }
};

TEST(QFTCPSocketServer, ServesClientsUntilShutDown) {
    auto greeter = std::make_shared<Greeter>();
    QFTCPSocket server;
    const QFIPAddress loopback(QStringLiteral("127.0.0.1"));
    server.serveOnAddress(loopback, 0, greeter);
    // Listening may start only after serveOnAddress has returned, so the port is asked for once
    // the server is open.
    ASSERT_TRUE(eventually([&] { return server.isOpen(); }));
    const int port = server.remotePort();
    ASSERT_GT(port, 0);
    for (const char* name : {"ada\n", "bob\n"}) {
        QFTCPSocket client;
        ASSERT_TRUE(client.connectToHost(QStringLiteral("127.0.0.1"), port, 5));
        ASSERT_TRUE(client.sendString(QString::fromLatin1(name), 5));
        EXPECT_EQ(client.readLineWithTimeout(5),
                  QStringLiteral("hello ") + QString::fromLatin1(name));
    }
    EXPECT_EQ(greeter->clients.load(), 2);
    server.shutdownServer();
    // Shutting down also takes effect with a delay; the late connect is tried only after the
    // server reports itself closed.
    EXPECT_TRUE(eventually([&] { return !server.isOpen(); }));
    QFTCPSocket late;
    EXPECT_FALSE(late.connectToHost(QStringLiteral("127.0.0.1"), port, 1));

    QFTCPSocket other;
    ASSERT_TRUE(other.listenOnAddress(&loopback, 0));
    EXPECT_TRUE(other.isOpen());
    QFTCPSocket busy;
    EXPECT_FALSE(busy.listenOnAddress(&loopback, other.remotePort())); // the port is taken
    const QFIPAddress v6(QStringLiteral("::1"));
    EXPECT_FALSE(other.listenOnAddress(&v6, 0));
}

} // namespace
