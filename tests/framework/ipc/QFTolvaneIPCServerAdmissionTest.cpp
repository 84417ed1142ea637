/** @brief The listener's judging of clients: off its accept thread, in time, and capped per user.
 */
#include "framework/core/QFLog.h"
#include "framework/ipc/QFIPCFrame.h"
#include "framework/ipc/QFIPCStream.h"
#include "framework/ipc/QFTolvaneIPCConnection.h"
#include "framework/ipc/QFTolvaneIPCServer.h"
#include "tests/support/Eventually.h"
#include "tests/support/fakes/RecordingDelegate.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <csignal>
#include <cstring>
#include <mutex>

namespace {

using namespace std::chrono_literals;
using Verdict = QFClientAdmission::Verdict;

/// Admits everybody, on the program each runs when judged, but holds the first `held` clients
/// (and as many more as `holdNext` asks) in their judging until `release`, as a client whose
/// files sit on a stalled file system would. A held judging that is told to stop ends at once
/// and refuses.
class GatedAdmission : public QFClientAdmission {
public:
    explicit GatedAdmission(int held) : m_held(held) {}
    Decision evaluate(const QFPeerProcess& peer, bool, std::stop_token stop) override {
        {
            std::unique_lock lock(m_lock);
            if (m_held > 0) {
                --m_held;
                ++m_waiting;
                m_changed.notify_all();
                const std::stop_callback woken(stop, [this] {
                    std::scoped_lock wake(m_lock);
                    m_changed.notify_all();
                });
                m_changed.wait(lock, [&] { return m_released || stop.stop_requested(); });
                --m_waiting;
                if (stop.stop_requested()) {
                    ++m_stopped;
                    m_changed.notify_all();
                    return {};
                }
            }
        }
        const auto running = peer.executableIdentity();
        return running ? Decision{Verdict::Admitted, running.value()} : Decision{};
    }
    void holdNext(int count) {
        std::scoped_lock lock(m_lock);
        m_held += count;
        m_released = false;
    }
    void release() {
        std::scoped_lock lock(m_lock);
        m_released = true;
        m_changed.notify_all();
    }
    int waiting() {
        std::scoped_lock lock(m_lock);
        return m_waiting;
    }
    /// Held judgings that ended because they were told to stop.
    int stopped() {
        std::scoped_lock lock(m_lock);
        return m_stopped;
    }

private:
    std::mutex m_lock; // guards the fields below
    std::condition_variable m_changed;
    int m_held;
    int m_waiting = 0;
    int m_stopped = 0;
    bool m_released = false;
};

QByteArray pingFrame() {
    QFIPCFrame request;
    request.id = 1;
    request.body = {{QStringLiteral("command"), QStringLiteral("ping")},
                    {QStringLiteral("content"), QVariantMap()}};
    return QFIPCFrame::encode(request).value();
}

/// What became of a raw connection within `limit`: the listener answered its ping, ended it, or
/// neither.
enum class Fate { Answered, Ended, Waiting };

Fate fateOf(int fd, std::chrono::milliseconds limit) {
    pollfd watched{fd, POLLIN, 0};
    if (::poll(&watched, 1, static_cast<int>(limit.count())) <= 0) {
        return Fate::Waiting;
    }
    char buffer[256];
    return ::recv(fd, buffer, sizeof(buffer), MSG_DONTWAIT) > 0 ? Fate::Answered : Fate::Ended;
}

class QFTolvaneIPCServerAdmissionTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(QDir(folder.path()).mkdir(QStringLiteral("run")));
        QFLog::setSink([this](QFLog::Level, const QString&, const QString& text) {
            std::scoped_lock lock(m_logLock);
            m_log.append(text);
        });
    }
    void TearDown() override { QFLog::setSink({}); }

    /// The tests read each refusal's line: none is summed up with others.
    std::shared_ptr<QFTolvaneIPCServer> start(std::unique_ptr<QFClientAdmission> admission,
                                              QFTolvaneIPCServer::Limits limits) {
        auto server = QFTolvaneIPCServer::tolvaneIPCServer(
            {{QStringLiteral("CFBundleIdentifier"), QStringLiteral("com.ostrelle.PathmoorHelper")}},
            socketPath, std::move(admission));
        server->setDelegate(delegate);
        limits.refusalLogInterval = std::chrono::milliseconds(0);
        server->setLimits(limits);
        EXPECT_TRUE(server->startServer());
        return server;
    }
    /// A listener whose judging `gate` holds for its first `held` clients.
    std::shared_ptr<QFTolvaneIPCServer> startGated(int held, QFTolvaneIPCServer::Limits limits) {
        auto admission = std::make_unique<GatedAdmission>(held);
        gate = admission.get();
        return start(std::move(admission), limits);
    }
    /// A raw connection that has sent its ping (unless the listener closed it first: a client
    /// refused at once).
    QFFileDescriptor pinging() {
        QFResult<QFFileDescriptor> raw = QFIPCStream::connectToPath(socketPath);
        EXPECT_TRUE(raw.ok());
        if (!raw) {
            return {};
        }
        (void)QFIPCStream::writeAll(raw.value().get(), pingFrame());
        return std::move(raw).value();
    }
    QStringList log() {
        std::scoped_lock lock(m_logLock);
        return m_log;
    }
    /// `words` stand in `times` lines of the log; else the whole log.
    ::testing::AssertionResult logged(const QString& words, qsizetype times) {
        const QStringList lines = log();
        if (lines.filter(words).size() == times) {
            return ::testing::AssertionSuccess();
        }
        return ::testing::AssertionFailure() << lines.join(QLatin1Char('\n')).toStdString();
    }

    QTemporaryDir folder;
    QString socketPath = folder.filePath(QStringLiteral("run/helper.socket"));
    std::shared_ptr<RecordingDelegate> delegate = std::make_shared<RecordingDelegate>();
    GatedAdmission* gate = nullptr; // owned by the listener startGated made
    std::mutex m_logLock;           // guards m_log
    QStringList m_log;
};

TEST_F(QFTolvaneIPCServerAdmissionTest, AClientWhoseJudgingHangsHoldsUpNobodyAndIsRefusedInTime) {
    auto server = startGated(1, {.admissionLimit = 500ms});

    const QFFileDescriptor stuck = pinging();
    EXPECT_TRUE(eventually([&] { return gate->waiting() == 1; }));
    // Accepted and judged beside the stuck one.
    const QFFileDescriptor other = pinging();
    EXPECT_EQ(fateOf(other.get(), 5s), Fate::Answered);
    // Refused when its time is up, and its judging told to stop: no thread goes on working for a
    // client already refused.
    EXPECT_EQ(fateOf(stuck.get(), 5s), Fate::Ended);
    EXPECT_TRUE(eventually([&] { return bool(logged(QStringLiteral("not judged in time"), 1)); }))
        << log().join(QLatin1Char('\n')).toStdString();
    EXPECT_TRUE(eventually([&] { return gate->stopped() == 1 && gate->waiting() == 0; }));
    EXPECT_EQ(server->admissionsInProgress(), 0);
    EXPECT_EQ(server->clientCount(), 1) << "the refused client opened no channel";
    server->stopServer();
}

TEST_F(QFTolvaneIPCServerAdmissionTest, AUserHasAFewClientsJudgedAtOnceAndTheOthersWait) {
    auto server = startGated(2, {.maxAdmissionsPerUser = 2, .admissionLimit = 60s});

    const QFFileDescriptor first = pinging();
    const QFFileDescriptor second = pinging();
    EXPECT_TRUE(eventually([&] { return gate->waiting() == 2; }));
    // Every client of the test runs as one user: the third waits its turn, judged by no thread
    // while the user's two judgings hang.
    const QFFileDescriptor third = pinging();
    EXPECT_EQ(fateOf(third.get(), 500ms), Fate::Waiting);
    EXPECT_EQ(server->admissionsInProgress(), 3);
    EXPECT_EQ(gate->waiting(), 2);
    gate->release();
    EXPECT_EQ(fateOf(first.get(), 5s), Fate::Answered);
    EXPECT_EQ(fateOf(second.get(), 5s), Fate::Answered);
    EXPECT_EQ(fateOf(third.get(), 5s), Fate::Answered);
    server->stopServer();
}

// Each client waiting its turn holds a socket, and may become a channel: a user's waiting clients
// and open channels together stay within the user's channels.
TEST_F(QFTolvaneIPCServerAdmissionTest, AUsersWaitingClientsAndChannelsStayWithinItsCap) {
    auto server =
        startGated(0, {.maxChannelsPerUser = 4, .maxAdmissionsPerUser = 1, .admissionLimit = 60s});

    const QFFileDescriptor open = pinging();
    ASSERT_EQ(fateOf(open.get(), 5s), Fate::Answered);
    gate->holdNext(1);
    std::vector<QFFileDescriptor> waiting;
    waiting.push_back(pinging()); // judged, and held there
    ASSERT_TRUE(eventually([&] { return gate->waiting() == 1; }));
    waiting.push_back(pinging()); // waiting their turn
    waiting.push_back(pinging());
    ASSERT_TRUE(eventually([&] { return server->admissionsInProgress() == 3; }));
    // One channel and three clients waiting: the user's four sockets.
    const QFFileDescriptor over = pinging();
    EXPECT_EQ(fateOf(over.get(), 5s), Fate::Ended);
    EXPECT_TRUE(logged(QStringLiteral("1 channels open and 3 clients waiting"), 1));
    gate->release();
    for (const QFFileDescriptor& client : waiting) {
        EXPECT_EQ(fateOf(client.get(), 5s), Fate::Answered);
    }
    EXPECT_EQ(server->clientCount(), 4);
    // At the cap, a refusal counts the channels the user holds.
    const QFFileDescriptor fifth = pinging();
    EXPECT_EQ(fateOf(fifth.get(), 5s), Fate::Ended);
    EXPECT_TRUE(logged(QStringLiteral("the user has 4 channels open"), 1));
    server->stopServer();
}

// Judged side by side, clients accepted while there was room must not take the listener past its
// cap together once they are let in. Clients waiting to be judged count against the cap on all
// channels from their accept on (each holds a socket, as a channel does): beyond the room for
// one more channel they are refused at once, and the check when a judged client is let in holds
// the cap where one is let in while another leaves the waiting list.
TEST_F(QFTolvaneIPCServerAdmissionTest, TheChannelCapHoldsWhenJudgedClientsAreLetIn) {
    auto server = startGated(0, {.maxChannels = 3, .admissionLimit = 60s});

    std::vector<QFFileDescriptor> open;
    for (int i = 0; i < 2; ++i) {
        open.push_back(pinging());
        ASSERT_EQ(fateOf(open.back().get(), 5s), Fate::Answered);
    }
    gate->holdNext(3);
    std::vector<QFFileDescriptor> later;
    for (int i = 0; i < 3; ++i) {
        later.push_back(pinging());
    }
    ASSERT_TRUE(eventually([&] { return gate->waiting() == 1; }))
        << "one was accepted while there was room for one more channel";
    gate->release();
    int answered = 0;
    for (const QFFileDescriptor& client : later) {
        answered += fateOf(client.get(), 5s) == Fate::Answered ? 1 : 0;
    }
    EXPECT_EQ(answered, 1) << "there was room for one more channel";
    EXPECT_EQ(server->clientCount(), 3);
    EXPECT_TRUE(logged(QStringLiteral("2 channels are open and 1 clients wait to be judged"), 2));
    server->stopServer();
}

// What was judged must be what connected: a client that execs another program while it waits to
// be judged is judged on that other program, which never connected.
TEST_F(QFTolvaneIPCServerAdmissionTest, AClientWhoseProgramChangedBeforeItWasJudgedIsRefused) {
    auto server = startGated(1, {.admissionLimit = 60s});
    const QString first = folder.filePath(QStringLiteral("first"));
    const QString second = folder.filePath(QStringLiteral("second"));
    for (const QString& copy : {first, second}) {
        ASSERT_TRUE(QFile::copy(QString::fromLatin1(PATHMOOR_ADMISSION_TEST_CLIENT), copy));
        ASSERT_TRUE(QFile::setPermissions(copy, QFile::ReadOwner | QFile::ExeOwner));
    }

    QProcess client;
    client.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    client.start(first, {QStringLiteral("--socket"), socketPath, QStringLiteral("--hold"),
                         QStringLiteral("--exec"), second, QStringLiteral("ping")});
    ASSERT_TRUE(client.waitForStarted(5000));
    // Accepted running the first program, its judging held; only then does it exec the second.
    ASSERT_TRUE(eventually([&] { return gate->waiting() == 1; }));
    client.write("exec\n");
    ASSERT_TRUE(client.waitForBytesWritten(5000));
    // Judged only once it runs the second program.
    ASSERT_TRUE(eventually([&] {
        return QFileInfo(QStringLiteral("/proc/%1/exe").arg(client.processId())).symLinkTarget() ==
               second;
    }));
    gate->release();
    ASSERT_TRUE(client.waitForFinished(10000));
    EXPECT_EQ(QString::fromUtf8(client.readAllStandardOutput()).trimmed(),
              QStringLiteral("NOREPLY"));
    EXPECT_EQ(server->clientCount(), 0);
    EXPECT_TRUE(logged(QStringLiteral("runs another program"), 1));
}

/// One byte with room for one passed descriptor, for sendmsg and recvmsg alike. Filling it is
/// async-signal-safe.
struct OneByteWithDescriptor {
    explicit OneByteWithDescriptor(char value) : byte(value) {
        message.msg_iov = &data;
        message.msg_iovlen = 1;
        message.msg_control = control;
        message.msg_controllen = sizeof(control);
    }
    // The message points into the object itself.
    OneByteWithDescriptor(const OneByteWithDescriptor&) = delete;
    OneByteWithDescriptor& operator=(const OneByteWithDescriptor&) = delete;

    char byte;
    iovec data{&byte, 1};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    msghdr message{};
};

/// A process running as `uid` that connects to `socketPath` whenever asked and hands the
/// connection over; it stays alive (the listener pins it) until destroyed.
class UserConnector {
public:
    UserConnector(uid_t uid, const QString& socketPath) {
        int pair[2];
        EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
        QFFileDescriptor parentEnd(pair[0]);
        QFFileDescriptor childEnd(pair[1]);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        const QByteArray path = socketPath.toLocal8Bit();
        std::memcpy(address.sun_path, path.constData(), static_cast<size_t>(path.size()));
        m_pid = ::fork();
        if (m_pid == 0) {
            // Only async-signal-safe calls in the child.
            if (::setresgid(uid, uid, uid) != 0 || ::setresuid(uid, uid, uid) != 0) {
                ::_exit(1);
            }
            char request = 0;
            while (::read(childEnd.get(), &request, 1) == 1) {
                const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
                if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
                    ::_exit(2);
                }
                OneByteWithDescriptor sent('c');
                msghdr& message = sent.message;
                cmsghdr* header = CMSG_FIRSTHDR(&message);
                header->cmsg_level = SOL_SOCKET;
                header->cmsg_type = SCM_RIGHTS;
                header->cmsg_len = CMSG_LEN(sizeof(int));
                std::memcpy(CMSG_DATA(header), &fd, sizeof(int));
                if (::sendmsg(childEnd.get(), &message, 0) != 1) {
                    ::_exit(3);
                }
                ::close(fd);
            }
            ::_exit(0);
        }
        m_channel = std::move(parentEnd);
    }
    ~UserConnector() {
        m_channel.reset();
        if (m_pid > 0) {
            ::kill(m_pid, SIGKILL);
            ::waitpid(m_pid, nullptr, 0);
        }
    }
    UserConnector(const UserConnector&) = delete;
    UserConnector& operator=(const UserConnector&) = delete;

    /// A new connection of this user's process, or an invalid descriptor.
    QFFileDescriptor connect() {
        if (::write(m_channel.get(), "c", 1) != 1) {
            return {};
        }
        OneByteWithDescriptor received(0);
        msghdr& message = received.message;
        if (::recvmsg(m_channel.get(), &message, MSG_CMSG_CLOEXEC) != 1) {
            return {};
        }
        const cmsghdr* header = CMSG_FIRSTHDR(&message);
        if (header == nullptr || header->cmsg_type != SCM_RIGHTS) {
            return {};
        }
        int fd = -1;
        std::memcpy(&fd, CMSG_DATA(header), sizeof(int));
        return QFFileDescriptor(fd);
    }

private:
    pid_t m_pid = -1;
    QFFileDescriptor m_channel;
};

TEST_F(QFTolvaneIPCServerAdmissionTest, UsersAtTheirCapLeaveRoomForEveryOtherUser) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "clients of several users need root";
    }
    // Other users must reach the socket.
    ::chmod(folder.path().toLocal8Bit().constData(), 0755);
    ::chmod(QFileInfo(socketPath).path().toLocal8Bit().constData(), 0755);
    auto server = startGated(0, {});

    // A few users take every channel they can get; with the default caps.
    std::vector<std::unique_ptr<UserConnector>> users;
    std::vector<QFFileDescriptor> held;
    for (uid_t uid = 61001; uid <= 61004; ++uid) {
        users.push_back(std::make_unique<UserConnector>(uid, socketPath));
        int served = 0;
        while (served <= QFTolvaneIPCServer::Limits::kMaxChannels) {
            QFFileDescriptor connection = users.back()->connect();
            ASSERT_TRUE(connection.isValid());
            // A refused connection may be closed before the ping is written.
            if (QFIPCStream::writeAll(connection.get(), pingFrame()).failed() ||
                fateOf(connection.get(), 10s) != Fate::Answered) {
                break;
            }
            held.push_back(std::move(connection));
            ++served;
        }
        EXPECT_EQ(served, QFTolvaneIPCServer::Limits::kMaxChannelsPerUser) << "user " << uid;
    }
    UserConnector another(61005, socketPath);
    QFFileDescriptor connection = another.connect();
    ASSERT_TRUE(connection.isValid());
    ASSERT_TRUE(QFIPCStream::writeAll(connection.get(), pingFrame()).ok());
    EXPECT_EQ(fateOf(connection.get(), 10s), Fate::Answered)
        << "a user with no channel was locked out";
    server->stopServer();
}

} // namespace
