/*
 * Runs a unix-domain stream socket against a real listener in a temporary folder, with both ends
 * inside the test process. A test connects the socket first and then accepts the waiting
 * connection as a plain descriptor, which plays the peer: it sends bytes, receives bytes and
 * passed descriptors, stays silent or closes. This order works on a single thread because the
 * kernel queues the connection before it is accepted. Threads come in only where a read has to be
 * blocked while a signal or a close arrives.
 */
#include "framework/net/sockets/QFBSDSocket.h"

#include "framework/core/QFBuffer.h"
#include "framework/core/QFFileDescriptor.h"
#include "tests/support/Eventually.h"

#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstring>
#include <future>
#include <thread>

using namespace std::chrono_literals;

namespace {

/// A listening unix-domain socket in a temporary folder, and the one connection accepted on it.
class UnixListener {
public:
    // Binds and listens at once; when either step fails the descriptor is dropped, so listening()
    // is what tells a test whether the listener is usable.
    UnixListener() : m_path(m_folder.filePath(QStringLiteral("peer.socket"))) {
        m_listener.reset(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
        // The zeroed structure also supplies the null byte after the copied path.
        sockaddr_un address = {};
        address.sun_family = AF_UNIX;
        const QByteArray path = m_path.toUtf8();
        std::memcpy(address.sun_path, path.constData(), static_cast<size_t>(path.size()));
        // Up to the backlog of 4, clients can connect before anyone calls accept.
        if (::bind(m_listener.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            ::listen(m_listener.get(), 4) != 0) {
            m_listener.reset();
        }
    }
    QString path() const { return m_path; }
    bool listening() const { return m_listener.isValid(); }
    /// The connection waiting to be accepted (within 5 s), or an invalid descriptor.
    QFFileDescriptor accept() {
        pollfd waiter = {m_listener.get(), POLLIN, 0};
        // A timeout gives 0 and an error gives -1; both end in an invalid descriptor instead of an
        // accept that might block for good.
        if (::poll(&waiter, 1, 5000) != 1) {
            return QFFileDescriptor();
        }
        return QFFileDescriptor(::accept4(m_listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
    }

private:
    // Declared first because the path is built from it, and so removed last, after the listening
    // descriptor is closed.
    QTemporaryDir m_folder;
    QString m_path;
    QFFileDescriptor m_listener;
};

// Makes a single send and treats a partial one as failure, which suits the short texts used here.
// MSG_NOSIGNAL turns a vanished peer into a false result instead of a SIGPIPE.
bool sendAll(int fd, const QByteArray& bytes) {
    return ::send(fd, bytes.constData(), static_cast<size_t>(bytes.size()), MSG_NOSIGNAL) ==
           bytes.size();
}

/// Bytes and, when one came along, the passed descriptor of one receive.
struct Received {
    QByteArray bytes;
    QFFileDescriptor passed;
    // Kept apart from the descriptor itself, so a test can tell one passed descriptor from
    // several.
    int descriptorsInMessage = 0;
};

// Waits up to 5 s for one message and takes over a descriptor that came with it. A timeout, an
// error or the end of the stream gives an empty result.
Received receiveWithRights(int fd) {
    Received result;
    char data[512];
    iovec block = {data, sizeof data};
    // Has room for four descriptors although one is expected, so surplus ones show up in the
    // count. The alignment is needed because the bytes are read as cmsghdr structures.
    alignas(cmsghdr) char control[CMSG_SPACE(4 * sizeof(int))] = {};
    msghdr message = {};
    message.msg_iov = &block;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    pollfd waiter = {fd, POLLIN, 0};
    if (::poll(&waiter, 1, 5000) != 1) {
        return result;
    }
    const ssize_t got = ::recvmsg(fd, &message, MSG_CMSG_CLOEXEC);
    if (got <= 0) {
        return result;
    }
    result.bytes = QByteArray(data, got);
    for (cmsghdr* header = CMSG_FIRSTHDR(&message); header != nullptr;
         header = CMSG_NXTHDR(&message, header)) {
        if (header->cmsg_level == SOL_SOCKET && header->cmsg_type == SCM_RIGHTS) {
            // cmsg_len includes the message header, so CMSG_LEN(0) is taken off first; the 4 bytes
            // left for one descriptor then give a count of 1.
            result.descriptorsInMessage =
                static_cast<int>((header->cmsg_len - CMSG_LEN(0)) / sizeof(int));
            int passed = -1;
            std::memcpy(&passed, CMSG_DATA(header), sizeof passed);
            // From here on the result owns the received descriptor and closes it.
            result.passed.reset(passed);
        }
    }
    return result;
}

// A passed descriptor arrives under a new number, so device and inode are compared to show that
// both refer to the same open object.
bool sameFile(int first, int second) {
    struct stat a = {};
    struct stat b = {};
    return fstat(first, &a) == 0 && fstat(second, &b) == 0 && a.st_dev == b.st_dev &&
           a.st_ino == b.st_ino;
}

// Counts the calling thread alone, so the work to be measured has to run on the thread that asks.
double threadCpuSeconds() {
    timespec now = {};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

TEST(QFBSDSocket, ConnectsOnlyToAListeningPathThatFits) {
    UnixListener listener;
    ASSERT_TRUE(listener.listening());
    QFBSDSocket socket(listener.path());
    // Constructing the socket only stores the path; a descriptor exists from connect on.
    EXPECT_FALSE(socket.isOpen());
    EXPECT_EQ(socket.fileDescriptor(), -1);
    ASSERT_TRUE(socket.connect());
    EXPECT_TRUE(socket.isOpen());
    EXPECT_TRUE(socket.nonBlocking());
    EXPECT_EQ(socket.remotePath(), listener.path());
    EXPECT_TRUE(socket.setBlocking(true));
    EXPECT_FALSE(socket.nonBlocking());
    EXPECT_TRUE(socket.setBlocking(false));
    socket.close();
    EXPECT_FALSE(socket.isOpen());
    socket.close(); // nothing the second time
    // Neither of the two connections is ever accepted; both fit into the listener's backlog.
    EXPECT_TRUE(socket.connect()) << "a closed socket connects again with a new descriptor";

    // Each row must fail in connect and leave a closed socket whose reads give null and whose
    // sends give false. The last path is five characters over the limit, because of its "/tmp/"
    // prefix.
    const struct {
        const char* name;
        QString path;
    } refused[] = {
        {"missing", listener.path() + QStringLiteral(".missing")},
        {"empty", QString()},
        {"too long",
         QStringLiteral("/tmp/") + QString(QFBSDSocket::kMaxPathLength, QLatin1Char('x'))},
    };
    for (const auto& row : refused) {
        QFBSDSocket other(row.path);
        EXPECT_FALSE(other.connect()) << row.name;
        EXPECT_FALSE(other.isOpen()) << row.name;
        EXPECT_EQ(other.fileDescriptor(), -1) << row.name;
        EXPECT_TRUE(other.readLineWithTimeout(1).isNull()) << row.name;
        EXPECT_FALSE(other.sendString(QStringLiteral("x\n"))) << row.name;
    }
}

TEST(QFBSDSocket, ReadsOneLineAtATimeAndClosesAtTheEndOfStream) {
    UnixListener listener;
    QFBSDSocket socket(listener.path());
    ASSERT_TRUE(socket.connect());
    QFFileDescriptor peer = listener.accept();
    ASSERT_TRUE(peer.isValid());
    // Two whole lines and a fragment go out in one send, so each read has to stop at its own
    // terminator and leave the rest for the next one.
    ASSERT_TRUE(sendAll(peer.get(), ">HOLD:Waiting\nSUCCESS: ok\nhalf"));
    EXPECT_EQ(socket.readLineWithTimeout(5), QStringLiteral(">HOLD:Waiting\n"));
    EXPECT_EQ(socket.readStringTerminatedBy(QStringLiteral("ok\n"), 5),
              QStringLiteral("SUCCESS: ok\n"));

    const auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(socket.readLineWithTimeout(1).isNull()) << "no line feed within the limit";
    // The read must use up its limit of one second; 900 ms leaves some slack for the clock.
    EXPECT_GE(std::chrono::steady_clock::now() - start, 900ms);
    EXPECT_TRUE(socket.isOpen()) << "a timeout is no end of stream";

    // Asking for 3 bytes with a capacity of 2 must be refused with -1.
    std::unique_ptr<QFBuffer> tiny = QFBuffer::create(2);
    ASSERT_TRUE(sendAll(peer.get(), "abc"));
    EXPECT_EQ(socket.readData(3, *tiny), -1) << "not enough room in the buffer";

    // Closing the peer ends the stream. The read gives null as after a timeout, but this time the
    // socket closes itself too.
    peer.reset();
    EXPECT_TRUE(socket.readLineWithTimeout(5).isNull());
    EXPECT_FALSE(socket.isOpen());
    char byte = 0;
    EXPECT_EQ(socket.readData(1, &byte), -1);
}

TEST(QFBSDSocket, ASignalDuringALineReadKeepsWhatWasRead) {
    struct sigaction action = {};
    // An empty handler is enough: the default action of SIGUSR1 would end the process. As no
    // SA_RESTART is set, the signal interrupts a blocking call.
    action.sa_handler = [](int) {};
    sigemptyset(&action.sa_mask);
    struct sigaction previous = {};
    ASSERT_EQ(sigaction(SIGUSR1, &action, &previous), 0);
    UnixListener listener;
    QFBSDSocket socket(listener.path());
    ASSERT_TRUE(socket.connect());
    QFFileDescriptor peer = listener.accept();
    // Holds no line feed, so the reader must keep these bytes while it waits for the remainder.
    ASSERT_TRUE(sendAll(peer.get(), ">PASSWORD:Need 'Auth'"));
    QString line;
    std::atomic<bool> done = false;
    std::thread reader([&] {
        line = socket.readLineWithTimeout(10);
        done = true;
    });
    std::this_thread::sleep_for(200ms);            // the first part is read; it waits for more
    pthread_kill(reader.native_handle(), SIGUSR1); // its wait ends with EINTR
    std::this_thread::sleep_for(50ms);
    // A reader that took the interruption for a failure would have finished by now.
    EXPECT_FALSE(done);
    ASSERT_TRUE(sendAll(peer.get(), " username/password\n"));
    reader.join();
    // The line is read only after the join, so it needs no lock; it must hold both parts, with
    // nothing lost or doubled.
    EXPECT_EQ(line, QStringLiteral(">PASSWORD:Need 'Auth' username/password\n"));
    sigaction(SIGUSR1, &previous, nullptr);
}

TEST(QFBSDSocket, PassesOneDescriptorOnlyWhenOneIsGiven) {
    UnixListener listener;
    QFBSDSocket socket(listener.path());
    ASSERT_TRUE(socket.connect());
    QFFileDescriptor peer = listener.accept();
    int pipeEnds[2] = {-1, -1};
    ASSERT_EQ(::pipe2(pipeEnds, O_CLOEXEC), 0);
    // Both ends are wrapped at once, so they are closed on every way out of the test.
    QFFileDescriptor readEnd(pipeEnds[0]);
    QFFileDescriptor writeEnd(pipeEnds[1]);

    ASSERT_TRUE(socket.sendString(QStringLiteral("control-response tun0\n"), writeEnd.get()));
    Received withRights = receiveWithRights(peer.get());
    EXPECT_EQ(withRights.bytes, QByteArray("control-response tun0\n"));
    EXPECT_EQ(withRights.descriptorsInMessage, 1);
    ASSERT_TRUE(withRights.passed.isValid());
    EXPECT_TRUE(sameFile(withRights.passed.get(), writeEnd.get()));

    // Besides -1, descriptor 0 also means that none is given: the text arrives alone.
    for (int none : {-1, 0}) {
        ASSERT_TRUE(socket.sendString(QStringLiteral("control-response \"\"\n"), none));
        Received plain = receiveWithRights(peer.get());
        EXPECT_EQ(plain.bytes, QByteArray("control-response \"\"\n")) << none;
        EXPECT_FALSE(plain.passed.isValid()) << none;
    }
    EXPECT_TRUE(socket.sendString(QString())) << "nothing to send is no failure";
    EXPECT_EQ(socket.sendRawData(nullptr, 4, true), 0);

    QFBuffer buffer;
    ASSERT_TRUE(buffer.writeString(QStringLiteral("hold release\n")));
    // "hold release" and its line feed make 13 bytes, and a complete send leaves the buffer empty.
    EXPECT_EQ(socket.sendBuffer(buffer, true), 13);
    EXPECT_EQ(buffer.length(), 0);
    EXPECT_EQ(receiveWithRights(peer.get()).bytes, QByteArray("hold release\n"));
}

TEST(QFBSDSocket, AWriteToAPeerThatStopsReadingFailsAfterItsLimitWithoutSpinning) {
    UnixListener listener;
    QFBSDSocket socket(listener.path());
    ASSERT_TRUE(socket.connect());
    QFFileDescriptor peer = listener.accept(); // never reads
    // Whole seconds, and less than one left gives up: a limit of 2 s waits about one second for
    // room, so the wait itself is measured (a limit of 1 s would give up before waiting at all).
    socket.setSendTimeout(2);
    // 8 MiB is far more than a default socket buffer holds, so with a silent peer the send is
    // bound to run out of room.
    const QString flood(8 * 1024 * 1024, QLatin1Char('x'));
    const auto start = std::chrono::steady_clock::now();
    // Taken on this thread, which also does the sending, so a loop that polls without sleeping
    // would show up as CPU time.
    const double cpuStart = threadCpuSeconds();
    EXPECT_FALSE(socket.sendString(flood));
    const double waited =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_GE(waited, 0.9) << "the send gave up without waiting for room";
    EXPECT_LT(waited, 5.0);
    EXPECT_LT(threadCpuSeconds() - cpuStart, 0.5) << "the wait for room must not spin";
    EXPECT_TRUE(socket.isOpen()) << "a write failure leaves the socket to its owner";

    // With the peer closed, the send has to return false; a SIGPIPE would end the whole test
    // process.
    peer.reset();
    EXPECT_FALSE(socket.sendString(QStringLiteral("echo on\n"))) << "the peer is gone: no SIGPIPE";
}

TEST(QFBSDSocket, CloseFromAnotherThreadWakesABlockedReader) {
    UnixListener listener;
    QFBSDSocket socket(listener.path());
    ASSERT_TRUE(socket.connect());
    QFFileDescriptor peer = listener.accept();
    // A limit of 0 waits without end, so only the close below can finish this read.
    auto line = std::async(std::launch::async, [&] { return socket.readLineWithTimeout(0); });
    // Gives the reader 200 ms to enter its wait and shows that it has not returned by itself.
    EXPECT_EQ(line.wait_for(200ms), std::future_status::timeout);
    socket.close();
    ASSERT_EQ(line.wait_for(5s), std::future_status::ready);
    EXPECT_TRUE(line.get().isNull());
    EXPECT_FALSE(socket.isOpen());
}

} // namespace
