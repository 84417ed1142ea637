/** @brief Web requests through an OpenVPN task: the client's request, the program's socket filter,
 *  the child fetching through it, and the "webResponse" event on the client's channel, with
 *  every way a request can fail reported rather than left waiting. */
#include "framework/core/QFFileDescriptor.h"
#include "framework/net/sockets/QFBSDSocket.h"
#include "tests/helper/openvpn/OpenVPNPeerFixture.h"
#include "tests/servers/webrequest/TestDNSServer.h"
#include "tests/servers/webrequest/TestWebServer.h"
#include "tests/servers/webrequest/WebRequestTunnelRig.h"
#include "tests/support/Eventually.h"
#include "tests/support/fakes/RecordingDelegate.h"
#include "tests/support/net/SocketPairChannels.h"
#include "tests/support/system/accounts/UserDatabaseCopy.h"
#include "tests/support/system/processes/RequireRoot.h"

#include <QFile>

#include <gtest/gtest.h>

#include <csignal>
#include <unistd.h>

using namespace std::chrono_literals;

namespace {

// Begins with a dot: `kHost` puts "www" straight before it, and the bare domain is had by dropping
// its first character.
const QString kSuffix = QStringLiteral(PATHMOOR_WEB_REQUEST_DOMAIN_SUFFIX);
const QString kHost = QStringLiteral("www") + kSuffix;
const QString kUid = QStringLiteral("uid");
const QString kStatus = QStringLiteral("status");

// The whole content of a failure: tests compare complete maps, so an extra key such as a status
// code would fail them.
QVariantMap failed(const QString& uid) {
    return {{kStatus, QStringLiteral("FAIL")}, {kUid, uid}};
}

/// The peer started through "startOpenVPN", and the client channel's "webResponse" events.
class WebRequestTaskFixture : public OpenVPNPeerFixture {
protected:
    // Starts the peer on `script` and returns once it reports that it is connected. The script is
    // written first because the peer reads it when it starts. `launch` takes a fresh look at
    // `m_options`, so a test changes them before calling this.
    void start(const QStringList& script, const QString& extraConfiguration = {}) {
        ASSERT_NO_FATAL_FAILURE(writeScript(script));
        const QVariantMap reply = launch().startOpenVPN(
            QStringLiteral("client\nremote vpn.example.net 1194 udp\ndev tun\n") +
                extraConfiguration,
            {}, QStringLiteral("2.5"), QStringLiteral("1.0"), m_helperEnd);
        ASSERT_EQ(reply.value(kStatus), QStringLiteral("OK"));
        ASSERT_TRUE(reported(QStringLiteral("connected")));
    }

    // Returns no result: the outcome comes later as a "webResponse" event carrying `uid`. The
    // helper end of the channel says whose task is meant.
    void request(const QString& url, const QString& uid) const {
        launch().sendWebRequestToTask(url, uid, m_helperEnd);
    }

    /// The helper's events at the client, in order: the command, and the content of webResponse.
    QStringList eventNames() const {
        QStringList names;
        for (const auto& event : m_client->requests()) {
            names.append(event.command);
        }
        return names;
    }
    // Empty means not answered yet, which differs from an answer of FAIL. The first match is
    // enough because a test uses each uid once.
    std::optional<QVariantMap> webResponse(const QString& uid) const {
        for (const auto& event : m_client->requests()) {
            if (event.command == QStringLiteral("webResponse") &&
                event.content.value(kUid) == uid) {
                return event.content;
            }
        }
        return std::nullopt;
    }
    // Running out of time is no failure here: the result is then empty, and a test can use a short
    // limit to show that a request is still waiting.
    std::optional<QVariantMap> awaitWebResponse(const QString& uid,
                                                std::chrono::milliseconds limit = 20s) const {
        eventually([&] { return webResponse(uid).has_value(); }, limit);
        return webResponse(uid);
    }

    // The line must equal a whole line of the report, not just part of one. `kEnableLine` alone
    // therefore does not match a line that goes on with " fd=none if=".
    bool reported(const QString& line) const {
        return eventually([&] { return report().contains(line); }, 15s);
    }

    /// Waits for the peer's report of a tunnel device and returns the device's name.
    QString openedDevice() const {
        QString name;
        eventually(
            [&] {
                for (const QString& line : report()) {
                    if (line.startsWith(QStringLiteral("line control-response ")) &&
                        line.contains(QStringLiteral(" fd=tun "))) {
                        // The third word is the name: "line control-response tun0 fd=tun if="
                        // gives "tun0". It stays empty if no such line comes within 15 s.
                        name = line.section(QLatin1Char(' '), 2, 2);
                        return true;
                    }
                }
                return false;
            },
            15s);
        return name;
    }

    // Writes an executable script and returns its path. The file is closed before anyone runs it,
    // since Linux refuses to execute a file that is still open for writing.
    QString writeProgram(const QString& name, const QString& text) const {
        const QString path = m_temporary.filePath(name);
        QFile program(path);
        if (program.open(QIODevice::WriteOnly)) {
            program.write(text.toUtf8());
            program.close();
            program.setPermissions(QFile::ReadOwner | QFile::ExeOwner);
        }
        return path;
    }
};

// A command read by an "expect" step is reported with its descriptor and interface after it, one
// read during "hold" or after the script's end as the bare line. Tests use this to tell a later
// enable command from an earlier one.
const QString kEnableLine = QStringLiteral("line socket-filter enable");

TEST_F(WebRequestTaskFixture, ARefusedRequestIsReportedAtOnceAndNeverReachesTheProgram) {
    // The peer only holds, so it stays up and would report any command that a refused request let
    // through.
    start({QStringLiteral("hold")});
    const struct {
        const char* name;
        QString url;
    } rows[] = {
        {"host outside the suffix", QStringLiteral("http://www.elsewhere.test/")},
        {"the bare domain", QStringLiteral("http://") + kSuffix.mid(1) + QStringLiteral("/")},
        {"a suffix inside the name",
         QStringLiteral("http://www") + kSuffix + QStringLiteral(".elsewhere.test/")},
        {"no URL", QStringLiteral("http://[not a url/")},
    };
    int uid = 0;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // A fresh uid per row, "1" to "4", keeps an earlier row's answer from passing for this
        // one's.
        const QString id = QString::number(++uid);
        request(row.url, id);
        EXPECT_EQ(awaitWebResponse(id), std::optional<QVariantMap>(failed(id)));
    }
    // Another client's request does not reach this client's task, and is answered on its own
    // channel.
    const auto other = std::make_shared<RecordingDelegate>();
    const SocketPairChannels channels = SocketPairChannels::make(other);
    // The host is an allowed one, so the refusal comes from this channel having no task and not
    // from the URL.
    launch().sendWebRequestToTask(QStringLiteral("http://") + kHost, QStringLiteral("x"),
                                  channels.helperEnd);
    EXPECT_TRUE(eventually([&] {
        // The list is copied once, so the check for empty and the look at its first entry concern
        // the same events.
        const auto heard = other->requests();
        return !heard.empty() && heard.front().content == failed(QStringLiteral("x"));
    }));
    EXPECT_FALSE(webResponse(QStringLiteral("x")).has_value());
    // Joined into one text, the report is searched for the command as a substring, which finds it
    // with or without a descriptor after it.
    EXPECT_FALSE(report().join(QLatin1Char('\n')).contains(kEnableLine));
}

TEST_F(WebRequestTaskFixture, AFilterThatNeverOpensFailsTheRequestWhichThenLetsTheNextIn) {
    // The script reads the enable command and then holds without asking for a filter, so only this
    // wait can end the first request.
    m_options.webRequestTiming.filterWait = 1s;
    start({QStringLiteral("expect"), QStringLiteral("hold")});
    request(QStringLiteral("http://") + kHost + QStringLiteral("/a"), QStringLiteral("1"));
    // Seeing the command at the peer proves that the first request is under way before the second
    // is sent.
    ASSERT_TRUE(reported(kEnableLine + QStringLiteral(" fd=none if=")));
    // One request at a time: the second is refused while the first waits.
    request(QStringLiteral("http://") + kHost + QStringLiteral("/b"), QStringLiteral("2"));
    EXPECT_EQ(awaitWebResponse(QStringLiteral("2"), 5s), failed(QStringLiteral("2")));
    EXPECT_FALSE(webResponse(QStringLiteral("1")).has_value());

    EXPECT_EQ(awaitWebResponse(QStringLiteral("1"), 10s), failed(QStringLiteral("1")));
    // The program never opened a filter, so there is none to close: the next request is taken.
    request(QStringLiteral("http://") + kHost + QStringLiteral("/c"), QStringLiteral("3"));
    // The first request's command was read by "expect" and has " fd=none if=" after it, so the
    // bare line can only come from the third.
    EXPECT_TRUE(reported(QStringLiteral("line socket-filter enable"))) << "read by hold";
}

TEST_F(WebRequestTaskFixture, AFilterTheProgramCannotGetFailsTheRequestAtOnce) {
    // Far longer than the 20 s allowed for the answer, so a pass shows that the empty reply failed
    // the request and not the timeout.
    m_options.webRequestTiming.filterWait = 60s;
    // No tunnel device: the helper answers ">OPENSF:" without a filter.
    start({QStringLiteral("expect"), QStringLiteral("send >OPENSF:"), QStringLiteral("expect"),
           QStringLiteral("hold")});
    const auto began = std::chrono::steady_clock::now();
    request(QStringLiteral("https://") + kHost + QStringLiteral("/"), QStringLiteral("1"));
    EXPECT_EQ(awaitWebResponse(QStringLiteral("1"), 20s), failed(QStringLiteral("1")));
    EXPECT_LT(std::chrono::steady_clock::now() - began, 20s);
    EXPECT_TRUE(reported(QStringLiteral("line control-response \"\" fd=none if=")));
}

TEST_F(WebRequestTaskFixture, TheTaskEndingWhileARequestWaitsReportsItBeforeTheEnd) {
    // The peer exits only after reading the enable command, so the request is sure to be waiting
    // for its filter when the program ends.
    start({QStringLiteral("expect"), QStringLiteral("exit 0")});
    request(QStringLiteral("http://") + kHost + QStringLiteral("/"), QStringLiteral("1"));
    ASSERT_TRUE(
        eventually([&] { return eventNames().contains(QStringLiteral("taskTerminated")); }, 20s));
    const QStringList names = eventNames();
    // `indexOf` gives -1 for a missing name, which would pass the order check below, so the
    // answer's presence is established first.
    ASSERT_TRUE(webResponse(QStringLiteral("1")).has_value());
    EXPECT_EQ(webResponse(QStringLiteral("1")), failed(QStringLiteral("1")));
    EXPECT_LT(names.indexOf(QStringLiteral("webResponse")),
              names.indexOf(QStringLiteral("taskTerminated")));
}

/// With a tunnel device, which only root can open.
class WebRequestDeviceFixture : public WebRequestTaskFixture {
protected:
    void SetUp() override {
        // Checked before the base class installs the peer and sets up the channel, none of which a
        // skipped test needs.
        REQUIRE_ROOT() << "opens a tunnel device";
        WebRequestTaskFixture::SetUp();
    }
};

TEST_F(WebRequestDeviceFixture, TheTaskEndingWhileTheChildRunsKillsItAndReportsBeforeTheEnd) {
    // A child that would outlast every limit of the test.
    const QString pidPath = m_temporary.filePath(QStringLiteral("child.pid"));
    // The shell writes its own pid and then becomes `sleep` through `exec`, which keeps the pid.
    // The number in the file is therefore that of the process which must be killed.
    m_options.webRequestProgram =
        writeProgram(QStringLiteral("slow-child"),
                     QStringLiteral("#!/bin/sh\necho $$ > %1\nexec /bin/sleep 600\n").arg(pidPath));
    // The first "expect" reads the tunnel device, the second the enable command, the third the
    // filter itself. The peer then holds, so the child is what the request waits for.
    start({QStringLiteral("send >OPENTUN:utun"), QStringLiteral("expect"), QStringLiteral("expect"),
           QStringLiteral("send >OPENSF:"), QStringLiteral("expect"), QStringLiteral("hold")});
    ASSERT_FALSE(openedDevice().isEmpty());
    request(QStringLiteral("http://") + kHost + QStringLiteral("/"), QStringLiteral("1"));
    // The reply names the request's uid and carries a datagram socket: the filter has been handed
    // over.
    ASSERT_TRUE(reported(QStringLiteral("line control-response \"1\" fd=socket-dgram if=")));
    EXPECT_FALSE(awaitWebResponse(QStringLiteral("1"), 1s).has_value()) << "the child still runs";

    // The limit of 30 s is well below the child's 600 s, so the task cannot have ended by waiting
    // for it.
    const auto began = std::chrono::steady_clock::now();
    m_tasks->terminateTask(m_helperEnd);
    ASSERT_TRUE(
        eventually([&] { return eventNames().contains(QStringLiteral("taskTerminated")); }, 30s));
    EXPECT_LT(std::chrono::steady_clock::now() - began, 30s);
    const QStringList names = eventNames();
    EXPECT_EQ(webResponse(QStringLiteral("1")), failed(QStringLiteral("1")));
    EXPECT_LT(names.indexOf(QStringLiteral("webResponse")),
              names.indexOf(QStringLiteral("taskTerminated")));
    QFile pidFile(pidPath);
    ASSERT_TRUE(pidFile.open(QIODevice::ReadOnly));
    const pid_t child = pidFile.readAll().trimmed().toInt();
    // Text that is no number converts to 0, and `kill` with 0 would address the test's own process
    // group instead of the child.
    ASSERT_GT(child, 0);
    // Signal 0 only asks whether the process exists. A killed child that nobody has waited for
    // still does, so the call fails only once it has been reaped.
    EXPECT_TRUE(eventually([&] { return ::kill(child, 0) != 0; }, 10s)) << "killed and reaped";
}

/// The whole road: the peer moves the filter's packets to the tunnel rig, where a DNS server and
/// a web server answer; the child runs in the rig's near namespace with the unprivileged account.
class WebRequestThroughTheRigTest : public WebRequestDeviceFixture {
protected:
    void SetUp() override {
        WebRequestDeviceFixture::SetUp();
        // A skip in the base class's `SetUp` returns from that function only, so without this
        // check the rig would be built for a test that will not run.
        if (IsSkipped()) {
            return;
        }
        m_rig = std::make_unique<WebRequestTunnelRig>();
        ASSERT_TRUE(m_rig->isReady());
        const QString far = WebRequestTunnelRig::farAddress();
        // The name server listens on this address inside the far namespace and resolves `kHost` to
        // the web server's address there, so the lookup has to cross the tunnel too.
        m_dns = std::make_unique<TestDNSServer>(m_rig->farNamespace(), QStringLiteral("1.1.1.1"),
                                                QMap<QString, QStringList>{{kHost, {far}}});
        ASSERT_TRUE(m_dns->isReady());
        m_web = std::make_unique<TestWebServer>(
            m_rig->farNamespace(), far, 80,
            QMap<QString, TestWebReply>{
                {QStringLiteral("/page"),
                 TestWebServer::page(QByteArrayLiteral("through the task"),
                                     QByteArrayLiteral("X-Test: yes\r\n"))}});
        ASSERT_TRUE(m_web->isReady());
        m_farSide.reset(m_rig->takeStackDescriptor());
        // Comes after the rig, whose near namespace is written into the script, and before the
        // test calls `start`, which uses the option.
        m_options.webRequestProgram = childWrapper();
    }

    /// Records what the child was given, then runs the real program in the near namespace over a
    /// user database that holds the account; the device it is told of there is the rig's.
    QString childWrapper() const {
        const QString passwd = m_temporary.filePath(QStringLiteral("passwd"));
        const QString group = m_temporary.filePath(QStringLiteral("group"));
        // An expectation and not an assertion, because a fatal assertion cannot be used in a
        // function that returns a value.
        EXPECT_TRUE(writeUserDatabaseCopy(m_temporary.path(), QStringLiteral("_tolvane"), 64998));
        // `WR_INT` is recorded before it is replaced, so the test sees what the helper passed. `ip
        // netns exec` gives the command its own mount namespace, which keeps the bind mounts off
        // the host's files. After the quoted text, `sh -c` takes the helper's path as `$0` and
        // "-webRequest YES" as `$@`, so the last `exec` runs the helper with those arguments.
        return writeProgram(
            QStringLiteral("com.ostrelle.PathmoorHelper"),
            QStringLiteral(
                "#!/bin/sh\necho \"WR_INT=$WR_INT WR_MSS=$WR_MSS\" > %1\n"
                "export WR_INT=%2\n"
                "exec /usr/sbin/ip netns exec %3 /bin/sh -c 'mount --bind %4 /etc/passwd "
                "&& mount --bind %5 /etc/group && exec \"$0\" \"$@\"' %6 -webRequest YES\n")
                .arg(m_givenPath, WebRequestTunnelRig::describedInterface(), m_rig->nearNamespace(),
                     passwd, group, QStringLiteral(PATHMOOR_HELPER_PROGRAM)));
    }

    QString given() const {
        QFile file(m_givenPath);
        return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()).trimmed()
                                              : QString();
    }

    // Declared before the two servers and so destroyed after them: their namespace outlives them.
    std::unique_ptr<WebRequestTunnelRig> m_rig;
    std::unique_ptr<TestDNSServer> m_dns;
    std::unique_ptr<TestWebServer> m_web;
    QFFileDescriptor m_farSide;
    // The base class's temporary folder is constructed before these members, so their initialisers
    // can use it.
    QString m_farSocket = m_temporary.filePath(QStringLiteral("far.socket"));
    QString m_givenPath = m_temporary.filePath(QStringLiteral("given.txt"));
};

TEST_F(WebRequestThroughTheRigTest, AFetchOverTheTasksFilterReachesTheServerAndTheClient) {
    // The "expect" steps read, in order, the device, the enable command, the filter, the disable
    // command and the reply to the close. The peer relays packets between the third and the
    // fourth, which is while the child fetches.
    start({QStringLiteral("send >OPENTUN:utun"), QStringLiteral("expect"), QStringLiteral("expect"),
           QStringLiteral("send >OPENSF:"), QStringLiteral("expect"),
           QStringLiteral("relay ") + m_farSocket, QStringLiteral("expect"),
           QStringLiteral("unrelay"), QStringLiteral("send >CLOSESF:"), QStringLiteral("expect")},
          QStringLiteral("mssfix 1300\n"));
    const QString device = openedDevice();
    ASSERT_FALSE(device.isEmpty());
    const QString page = QStringLiteral("http://") + kHost + QStringLiteral("/page");
    request(page, QStringLiteral("first"));
    // The peer waits for the far side of the tunnel once it holds the filter.
    const auto farSide = QFBSDSocket::socketWithSocketPath(m_farSocket);
    // The socket appears only when the peer reaches its "relay" step, so connecting is tried again
    // until then.
    ASSERT_TRUE(eventually([&] { return farSide->connect(); }, 20s));
    // The descriptor travels with the message and gives the peer the rig's end, to which it moves
    // the filter's packets.
    ASSERT_TRUE(farSide->sendString(QStringLiteral("far"), m_farSide.get()));

    const auto response = awaitWebResponse(QStringLiteral("first"), 60s);
    ASSERT_TRUE(response.has_value());
    EXPECT_EQ(response->value(kStatus), QStringLiteral("OK"));
    EXPECT_EQ(response->value(QStringLiteral("url")), page);
    EXPECT_EQ(response->value(QStringLiteral("statusCode")).toInt(), 200);
    EXPECT_EQ(response->value(QStringLiteral("data")), QStringLiteral("through the task"));
    EXPECT_EQ(response->value(QStringLiteral("headers")).toMap().value(QStringLiteral("X-Test")),
              QStringLiteral("yes"));
    // With no request received, `value(0)` is an empty string, so the check fails instead of
    // reading past the end.
    EXPECT_TRUE(m_web->requests().value(0).startsWith(QStringLiteral("GET /page HTTP/1.0\r\n")));
    // The interface is the task's own device, not the rig's, and 1300 is the `mssfix` value from
    // the configuration passed to `start`.
    EXPECT_EQ(given(), QStringLiteral("WR_INT=%1 WR_MSS=1300").arg(device));

    // The program is told to close the filter; once it has, the next request is taken and asks
    // for a filter again.
    EXPECT_TRUE(reported(QStringLiteral("line socket-filter disable fd=none if=")));
    // One request is taken at a time, so the second is sent only after the close has been
    // answered.
    EXPECT_TRUE(reported(QStringLiteral("line control-response 0 fd=none if=")));
    request(page, QStringLiteral("second"));
    EXPECT_TRUE(reported(QStringLiteral("line socket-filter enable")))
        << "read after the script's end";
    // The script has ended and no filter is opened for this request, so it is still waiting when
    // tear-down ends the task.
    EXPECT_FALSE(webResponse(QStringLiteral("second")).has_value());
}

} // namespace
