// The vendor driver: the engine's control lines and the session it completes, and whole attempts
// against a scripted helper on a unix socket of the test's own.
#include "app/core/connections/OstrelleVPNGUIConnection.h"
#include "app/core/certificates/CertificateTrustPrompt.h"
#include "app/core/connections/VPNConnectionManager.h"
#include "app/core/keychain/QFKeychain.h"
#include "app/core/keychain/QFSecretService.h"
#include "app/core/support/QFAlerts.h"
#include "app/core/support/QFApplicationBundle.h"
#include "app/core/support/QFLocalizedStrings.h"
#include "framework/config/QFOstrelleConfiguration.h"
#include "framework/config/preferences/QFPreferences.h"
#include "framework/core/QFFileDescriptor.h"
#include "framework/ipc/QFTolvaneIPCConnection.h"
#include "framework/net/QFCertificate.h"
#include "framework/net/QFIdentity.h"
#include "tests/app/AppTestSupport.h"
#include "tests/app/core/connections/ScriptedHelper.h"
#include "tests/app/core/keychain/KeyringLock.h"
#include "tests/support/Eventually.h"
#include "tests/support/net/NetFixtures.h"
#include "tests/support/system/files/TemporaryRoot.h"
#include "tests/support/system/signing/TestPKI.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTimer>

#include <gtest/gtest.h>

#include <cstring>
#include <sys/socket.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using namespace std::chrono_literals;

/// Plays the trust prompt nobody answers: runs `whileShown` once it is open (where a disconnect
/// or a quit arrives) and waits until it is cancelled. After `kLimit` it gives up with "Continue",
/// which a cancelled prompt never answers. Main thread only.
class UnansweredTrustPrompt : public CertificateTrustPresenter {
public:
    // Shorter than the 10 seconds the test waits for the attempt to end, so a prompt nobody
    // cancels shows up as `timedOut` and not just as an expired wait.
    static constexpr std::chrono::milliseconds kLimit{4000};

    explicit UnansweredTrustPrompt(std::function<void()> whileShown)
        : m_whileShown(std::move(whileShown)) {}

    // Returns at once and leaves the answer for later. Both timers need the main thread's event
    // loop, so a test that uses this prompt has to serve events while it waits.
    void present(const CertificateTrustPromptRequest&,
                 std::function<void(bool continued)> answered) override {
        ++shown;
        m_answered = std::move(answered);
        // With a delay of zero `whileShown` still runs only after present has returned, so the
        // disconnect or quit meets a prompt that is already open.
        QTimer::singleShot(0, &m_timers, m_whileShown);
        QTimer::singleShot(kLimit, &m_timers, [this] {
            if (m_answered) {
                timedOut = true;
                // The member is emptied before the callback runs, so the request is answered once
                // at most, even if the callback leads back into cancel.
                std::exchange(m_answered, {})(true);
            }
        });
    }
    // Counts every call but answers only while an answer is still owed, so a second cancel, or one
    // after the time limit, shows in `cancels` and does nothing more.
    void cancel(const CertificateTrustPromptRequest&) override {
        ++cancels;
        if (m_answered) {
            std::exchange(m_answered, {})(false);
        }
    }

    int shown = 0;
    int cancels = 0;
    bool timedOut = false;

private:
    std::function<void()> m_whileShown;
    std::function<void(bool)> m_answered;
    // Declared last and so destroyed first: no timer can fire once the callbacks above are gone.
    QObject m_timers; // ends the timers with the prompt
};

class OstrelleVPNGUIConnectionTest : public OstrelleDriverFixture {
protected:
    // Asks the connection itself, not the delegate. The delegate's list of states is history,
    // while this is the state the connection holds now.
    bool reachesState(const std::shared_ptr<OstrelleVPNGUIConnection>& connection, qint64 state) {
        return eventually([&] { return connection->getState() == state; }, 10s);
    }
    /// A connection of its own, with a delegate of its own, whose attempt has sent its start
    /// request; null when the request did not come.
    std::shared_ptr<OstrelleVPNGUIConnection> startedAttempt() {
        const auto connection = makeConnection(QStringLiteral("remote 127.0.0.1\n"));
        connection->connect();
        // The helper's list of requests covers the whole test, so the third call waits for a third
        // start. A start made in the same test without this method would put the count out.
        const qsizetype starts = ++m_starts;
        // A start on a loaded machine can take a while: the limit only bounds a failing one.
        const bool started = eventually(
            [&] { return m_helper->requests(QStringLiteral("startOstrelleSSL")).size() == starts; },
            30s);
        return started ? connection : nullptr;
    }
    /// The log's lines as the user reads them, each after its time.
    static QStringList logText(const VPNGUIConnection& connection) {
        QStringList lines = connection.getLog();
        for (QString& line : lines) {
            // Cuts at the first ": " only and keeps later ones: "<time>: SSL/TLS tunnel failed:
            // Connection timed out" becomes "SSL/TLS tunnel failed: Connection timed out".
            line = line.section(QStringLiteral(": "), 1);
        }
        return lines;
    }

    qsizetype m_starts = 0; ///< start requests the helper has had
};

// Control lines and session completion, without a helper.

struct SessionCase {
    const char* name;
    const char* profile;
    std::vector<const char*> controlLines;
    qint64 dnsMode;
    std::vector<const char*> dnsServers;
    std::vector<const char*> winsServers;
    std::vector<const char*> domains;
};

// Keeps order and repeats, as the comparisons below are of whole lists in order. An empty vector
// gives an empty list.
QStringList texts(const std::vector<const char*>& items) {
    QStringList list;
    for (const char* item : items) {
        list.append(QString::fromUtf8(item));
    }
    return list;
}

// Mode and lists are checked only after connectedProcessing, because the engine may name its mode
// after its servers, as the fourth case does with "DNSMode, full" on its last line. The profile's
// mode beats the engine's, and split is used when neither names one.
TEST_F(OstrelleVPNGUIConnectionTest, SessionDNSSettlesFromProfileAndEngine) {
    const QList<SessionCase> cases = {
        {"engine off, profile silent: nothing filled",
         "",
         {"DNSMode, off", "DNS, 10.0.0.53"},
         VPNGUIConnection::DNSOff,
         {},
         {},
         {}},
        {"no mode anywhere: split",
         "",
         {"DNS, 10.0.0.53"},
         VPNGUIConnection::DNSSplit,
         {"10.0.0.53"},
         {},
         {}},
        {"profile full wins over engine off",
         "#tolvane dns full\n",
         {"DNSMode, off"},
         VPNGUIConnection::DNSFull,
         {},
         {},
         {}},
        {"profile servers first, repeats once, at the profile's place",
         "#tolvane dnsserver 10.0.0.54\n#tolvane dnsserver 10.0.0.53\n#tolvane dnsdomain "
         "corp.test\n"
         "#tolvane winsserver 10.0.0.9\n",
         {"DNS, 10.0.0.53", "DNS, 10.0.0.55", "DNS, 10.0.0.53", "WINS, 10.0.0.8", "DNSMode, full"},
         VPNGUIConnection::DNSFull,
         {"10.0.0.54", "10.0.0.53", "10.0.0.55"},
         {"10.0.0.9", "10.0.0.8"},
         {"corp.test"}},
        {"addresses that do not parse never reach the lists",
         "#tolvane dnsserver 10.0.0.300\n#tolvane dnsserver \"1.2.3.4; rm\"\n",
         {"DNS, not-an-address", "WINS, 10.0.0.8 extra", "DNS, 10.0.0.53"},
         VPNGUIConnection::DNSSplit,
         {"10.0.0.53"},
         {},
         {}},
    };
    for (const SessionCase& c : cases) {
        const auto connection = makeConnection(QString::fromUtf8(c.profile));
        for (const QString& line : texts(c.controlLines)) {
            // Level 3 marks a control line, which is read for its values. The same text at another
            // level would be taken as log text or dropped.
            connection->processLine(line, 3);
        }
        // Called directly, since there is no helper to report Connected. In the fourth case the
        // profile gives .54 and .53, the engine .53, .55 and .53 again, and the list settles as
        // .54, .53, .55.
        connection->connectedProcessing();
        EXPECT_EQ(connection->getDNSMode(), c.dnsMode) << c.name;
        // The first case sends a server and still expects an empty list: with the mode off, what
        // the engine offers is not used.
        EXPECT_EQ(connection->getDNSServers(), texts(c.dnsServers)) << c.name;
        EXPECT_EQ(connection->getWINSServers(), texts(c.winsServers)) << c.name;
        EXPECT_EQ(connection->getDomains(), texts(c.domains)) << c.name;
        EXPECT_EQ(connection->getState(), VPNGUIConnection::Connected) << c.name;
        // No attempt is running whose end would reset this connection, so the test resets it
        // itself.
        connection->setToDefaults();
    }
}

// A control line whose value does not parse must leave the session as it was, so good and bad
// values are mixed here and the session is checked once at the end.
TEST_F(OstrelleVPNGUIConnectionTest, ControlLinesFillTheSessionAndBadValuesAreRefused) {
    const auto connection = makeConnection({});
    connection->processLine(QStringLiteral("IPv4Address, 10.8.0.2"), 3);
    connection->processLine(QStringLiteral("IPv4Mask, 255.255.255.0"), 3);
    connection->processLine(QStringLiteral("ServerIPv4Address, 10.8.0.1"), 3);
    connection->processLine(QStringLiteral("ServExternalIPv4Address, garbage"), 3);
    // Only this route is complete. The next two lack a mask or have one that does not parse, and
    // neither may be added with a guessed mask, so one route is expected below.
    connection->processLine(QStringLiteral("IPv4Route, 10.9.0.0, 255.255.0.0"), 3);
    connection->processLine(QStringLiteral("IPv4Route, 10.9.0.0"), 3);
    connection->processLine(QStringLiteral("IPv4Route, 10.9.0.0, nonsense"), 3);
    // Sent twice on purpose: the repeat must neither be added nor logged again, which the count of
    // one log line below checks.
    connection->processLine(QStringLiteral("DNS, 10.8.0.53"), 3);
    connection->processLine(QStringLiteral("DNS, 10.8.0.53"), 3);
    connection->processLine(QStringLiteral("Unknown, 1"), 3);
    // A control line with no value after it. It goes to the delegate as a failed login, counted
    // once.
    connection->processLine(QStringLiteral("AUTH_FAILED"), 3);
    // Level 8 is plain log text. The percent sign must come out as it went in, so the line may not
    // be used as a format string.
    connection->processLine(QStringLiteral("a 100% plain line"), 8);
    // Lines at these levels never reach the log, and a level below zero is dropped like the
    // others.
    for (const qint64 dropped : {5, 6, 7, 9, -1}) {
        connection->processLine(QStringLiteral("dropped level"), dropped);
    }

    EXPECT_EQ(connection->getIPv4Address()->address(), QStringLiteral("10.8.0.2"));
    EXPECT_EQ(connection->getIPv4Mask()->address(), QStringLiteral("255.255.255.0"));
    EXPECT_EQ(connection->getServerIPv4Address()->address(), QStringLiteral("10.8.0.1"));
    EXPECT_FALSE(connection->getServerExternalIPv4Address());
    ASSERT_EQ(connection->getIPv4Routes().size(), 1);
    EXPECT_FALSE(connection->allIPv4Traffic());
    connection->processLine(QStringLiteral("IPv4Route, 0.0.0.0, 0.0.0.0"), 3);
    EXPECT_TRUE(connection->allIPv4Traffic());
    EXPECT_EQ(m_delegate->linesContaining(QStringLiteral("DNS Server sent by server: 10.8.0.53")),
              1);
    EXPECT_EQ(m_delegate->linesContaining(QStringLiteral("a 100% plain line")), 1);
    EXPECT_EQ(m_delegate->linesContaining(QStringLiteral("dropped level")), 0);
    EXPECT_EQ(m_delegate->authFailures, 1);
}

// Whole attempts against the scripted helper.

TEST_F(OstrelleVPNGUIConnectionTest, AttemptAnswersTheEngineAndEndsOnItsState) {
    const auto connection = makeConnection(QStringLiteral("remote 127.0.0.1\n"));
    int evaluations = 0;
    // Returns 0, the verdict that accepts a server. The engine asks for no certificate check in
    // this attempt, so the count must still be zero at the end.
    connection->setTrustEvaluator([&](const QFCertificate&, const QString& host) -> qint64 {
        ++evaluations;
        EXPECT_EQ(host, QStringLiteral("127.0.0.1"));
        return 0;
    });
    connection->connect();
    ASSERT_TRUE(eventually(
        [&] { return !m_helper->requests(QStringLiteral("startOstrelleSSL")).isEmpty(); }, 10s));
    const auto start = m_helper->requests(QStringLiteral("startOstrelleSSL")).constFirst();
    EXPECT_TRUE(start.content.value(QStringLiteral("configuration"))
                    .toString()
                    .contains(QStringLiteral("remote 127.0.0.1")));

    m_helper->state(VPNGUIConnection::Authenticating);
    // Nothing has supplied a token, yet the engine is waiting, so the request must still be
    // answered, with empty data.
    m_helper->needString(QStringLiteral("auth_token"));
    m_helper->send(QStringLiteral("vpnNeedUsernamePassword"),
                   {{QStringLiteral("reference"), QStringLiteral("login")}});
    // The login is sent only after the delegate has been asked for it, and under the reference
    // "login" that the request carried, so the engine can match answer to question.
    ASSERT_TRUE(eventually([&] { return !m_delegate->credentialRequestsSeen().isEmpty(); }));
    connection->sendUsername(QStringLiteral("ada"), QStringLiteral("secret"),
                             QStringLiteral("login"));
    m_helper->state(VPNGUIConnection::Connected);
    ASSERT_TRUE(reachesState(connection, VPNGUIConnection::Connected));

    // Answers are sent without waiting: they reach the helper on its own time.
    ASSERT_TRUE(eventually([&] {
        return m_helper->requests(QStringLiteral("sendString")).size() == 1 &&
               m_helper->requests(QStringLiteral("sendUsernamePassword")).size() == 1;
    }));
    const auto strings = m_helper->requests(QStringLiteral("sendString"));
    EXPECT_EQ(strings[0].content.value(QStringLiteral("reference")), QStringLiteral("auth_token"));
    EXPECT_EQ(strings[0].content.value(QStringLiteral("data")), QString());
    EXPECT_EQ(strings[0].content.value(QStringLiteral("connectionUUID")), QStringLiteral("U1"));
    const auto logins = m_helper->requests(QStringLiteral("sendUsernamePassword"));
    ASSERT_EQ(logins.size(), 1);
    EXPECT_EQ(logins[0].content.value(QStringLiteral("username")), QStringLiteral("ada"));
    EXPECT_EQ(logins[0].content.value(QStringLiteral("connectionUUID")), QStringLiteral("U1"));
    EXPECT_EQ(evaluations, 0);

    // This sends the helper a request and nothing more. Disconnected is reported by the helper
    // below, once the engine is down.
    connection->disconnect();
    ASSERT_TRUE(
        eventually([&] { return !m_helper->requests(QStringLiteral("disconnect")).isEmpty(); }));
    EXPECT_EQ(m_helper->requests(QStringLiteral("disconnect"))[0].content.value(
                  QStringLiteral("connectionUUID")),
              QStringLiteral("U1"));
    m_helper->state(VPNGUIConnection::Disconnected);
    ASSERT_TRUE(eventually(
        [&] { return m_delegate->statesSeen().endsWith(VPNGUIConnection::Disconnected); }));
}

// Holds the attempt in its pre-connect script, so the disconnect arrives before there is a start
// request. The attempt must then end on its own, as the helper has no engine to report on.
TEST_F(OstrelleVPNGUIConnectionTest, DisconnectBeforeTheStartRequestStartsNoEngine) {
    const QString gate = m_root.file(QStringLiteral("go"));
    const QString started = m_root.file(QStringLiteral("script-started"));
    QFile script(m_folder + QStringLiteral("/pre.sh"));
    ASSERT_TRUE(script.open(QIODevice::WriteOnly));
    // The script first creates one file to show that it is running, then loops until the test
    // creates the other. This fixes the order of events without relying on timing.
    script.write(QStringLiteral("touch '%1'; while [ ! -e '%2' ]; do sleep 0.01; done\n")
                     .arg(started, gate)
                     .toUtf8());
    script.close();
    const auto connection =
        makeConnection(QStringLiteral("remote 127.0.0.1\n#tolvane preconnectscript pre.sh\n"));
    connection->connect();
    ASSERT_TRUE(eventually([&] { return QFileInfo::exists(started); }, 10s));
    connection->disconnect();
    // Opening for writing creates the file, and its being there is all the script looks for. The
    // script can end only now, after the disconnect.
    QFile(gate).open(QIODevice::WriteOnly);
    ASSERT_TRUE(eventually(
        [&] { return m_delegate->statesSeen().endsWith(VPNGUIConnection::Disconnected); }, 10s));
    // Checked after Disconnected was seen, so the attempt has had its chance to go on from the
    // script to a start.
    EXPECT_TRUE(m_helper->requests(QStringLiteral("startOstrelleSSL")).isEmpty());
}

// Why an attempt ended is said last in its log, in words a user reads, whatever stage the engine
// names; a disconnect the user chose needs no reason.
TEST_F(OstrelleVPNGUIConnectionTest, TheEndOfAnAttemptSaysWhy) {
    struct Case {
        const char* name;
        const char* engineError;  ///< the engine's own line, kept as it is
        const char* endReason;    ///< the engine's word for the end; null: none
        bool wasConnected;        ///< the tunnel was up before it ended
        bool userDisconnects;     ///< the user ended it
        bool networkChangeEndsIt; ///< the network-change check found the server gone
        const char* said;         ///< the last line before Disconnected; null: no such line
    } const cases[] = {
        {"proxy refused", "Authentication attempt aborted", "proxy", false, false, false,
         "The HTTP proxy refused the connection to the server."},
        {"server dropped the tunnel", nullptr, "server", true, false, false,
         "The server ended the session."},
        {"network lost in the session", "SSL/TLS tunnel failed: Connection timed out", "network",
         true, false, false, "The network connection to the server was lost."},
        {"server never answered", "Connection timed out. Remote server did not respond.",
         "unreachable", false, false, false, "The server could not be reached over the network."},
        {"network change", nullptr, nullptr, true, false, true,
         "The network connection to the server was lost."},
        {"the user disconnected", nullptr, nullptr, true, true, false, nullptr},
        {"nothing known", "Invalid or missing web server port", nullptr, false, false, false,
         nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto connection = startedAttempt();
        ASSERT_TRUE(connection);
        // Waits for the connection to take the state, so that what follows ends a session and not
        // an attempt still being made.
        if (c.wasConnected) {
            m_helper->state(VPNGUIConnection::Connected);
            ASSERT_TRUE(reachesState(connection, VPNGUIConnection::Connected));
        }
        if (c.userDisconnects) {
            connection->disconnect();
        }
        if (c.networkChangeEndsIt) {
            // Set before the disconnect, so the reason is known when the attempt ends. The false
            // below says that the user did not choose this disconnect; otherwise no reason would
            // be logged.
            connection->setNoLongerReachable(true);
            connection->disconnectAndSetManualDisconnect(false);
        }
        const auto line = [&](qint64 level, const QString& text) {
            m_helper->send(QStringLiteral("vpnLogChanged"), {{QStringLiteral("logLine"), text},
                                                             {QStringLiteral("logLevel"), level}});
        };
        if (c.engineError) {
            // Level 2 carries the engine's own wording, which stays in the log beside the plain
            // sentence. In the last case it is all there is, and no sentence is made up from it.
            line(2, QString::fromUtf8(c.engineError));
        }
        if (c.endReason) {
            // Must reach the connection before the Disconnected state, since the sentence is
            // written just ahead of that state's line.
            line(3, QStringLiteral("EndReason, ") + QString::fromUtf8(c.endReason));
        }
        m_helper->state(VPNGUIConnection::Disconnected);
        ASSERT_TRUE(eventually(
            [&] { return m_delegate->statesSeen().endsWith(VPNGUIConnection::Disconnected); }));
        const QStringList log = logText(*connection);
        const qsizetype down = log.lastIndexOf(QStringLiteral("State changed to Disconnected"));
        // Fails both when the line is missing, where the index is -1, and when it comes first,
        // since the line before it is read below.
        ASSERT_GT(down, 0) << log.join(QLatin1Char('\n')).toStdString();
        if (c.engineError) {
            EXPECT_TRUE(log.contains(QString::fromUtf8(c.engineError)));
        }
        if (c.said) {
            EXPECT_EQ(log.at(down - 1), QString::fromUtf8(c.said))
                << log.join(QLatin1Char('\n')).toStdString();
        } else {
            // The openings of all four sentences, so that none of them slips in when the user
            // ended the attempt or no reason is known.
            for (const char* reason :
                 {"The HTTP proxy refused", "The server ended", "The network connection",
                  "The server could not be reached"}) {
                EXPECT_FALSE(connection->getLogAsString().contains(QString::fromUtf8(reason)));
            }
        }
    }
}

// The name is taken from PRETTY_NAME if there is one, else from NAME and VERSION_ID together
// ("Fedora" and 39 give "Fedora 39"), else it is "Linux". ID alone is not used: "ID=debian" still
// gives "Linux".
TEST_F(OstrelleVPNGUIConnectionTest, TheLogHeaderNamesTheSystemItRunsOn) {
    struct Case {
        const char* name;
        const char* osRelease;
        const char* system; ///< what the header's system line names
    } const cases[] = {
        {"debian",
         "PRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\nNAME=\"Debian GNU/Linux\"\n"
         "VERSION_ID=\"12\"\nVERSION=\"12 (bookworm)\"\nID=debian\n",
         "Debian GNU/Linux 12 (bookworm)"},
        // A rolling release says no version at all.
        {"no version", "NAME=\"Arch Linux\"\nPRETTY_NAME=\"Arch Linux\"\nID=arch\n", "Arch Linux"},
        {"only the version's number", "NAME=Fedora\nVERSION_ID=39\n", "Fedora 39"},
        // The file's own default name for a system that gives none.
        {"nothing named", "ID=debian\n", "Linux"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QDir().mkpath(m_root.file(QStringLiteral("etc")));
        // Lies under the test's own root and not the machine's /etc, so the result does not depend
        // on where the test runs. It is written before the attempt whose log header reads it.
        QFile file(m_root.file(QStringLiteral("etc/os-release")));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(c.osRelease);
        file.close();
        const auto connection = startedAttempt();
        ASSERT_TRUE(connection);
        m_helper->state(VPNGUIConnection::Disconnected);
        ASSERT_TRUE(eventually(
            [&] { return m_delegate->statesSeen().endsWith(VPNGUIConnection::Disconnected); }));
        const QStringList lines = logText(*connection);
        // Matches a whole line of the list, not part of one: "Running on Arch Linux" would not
        // pass for "Running on Linux".
        EXPECT_TRUE(lines.contains(QStringLiteral("Running on ") + QString::fromUtf8(c.system)))
            << lines.join(QLatin1Char('\n')).toStdString();
        for (const QString& line : lines) {
            EXPECT_FALSE(line.contains(QStringLiteral("Mac OS"))) << line.toStdString();
        }
    }
}
TEST_F(OstrelleVPNGUIConnectionTest, DisconnectDuringTheStartRequestIsSentOnceTheIdIsKnown) {
    // The helper receives the start request but keeps its reply back, so the connection has asked
    // for an engine and does not yet know its id.
    m_helper->holdStart(true);
    const auto connection = makeConnection(QStringLiteral("remote 127.0.0.1\n"));
    connection->connect();
    ASSERT_TRUE(eventually(
        [&] { return !m_helper->requests(QStringLiteral("startOstrelleSSL")).isEmpty(); }, 10s));
    connection->disconnect();
    // A disconnect has to name the id, so nothing may be sent yet. The wish is kept and acted on
    // when the reply brings "U1".
    EXPECT_TRUE(m_helper->requests(QStringLiteral("disconnect")).isEmpty());
    m_helper->holdStart(false);
    ASSERT_TRUE(
        eventually([&] { return !m_helper->requests(QStringLiteral("disconnect")).isEmpty(); }));
    EXPECT_EQ(m_helper->requests(QStringLiteral("disconnect"))[0].content.value(
                  QStringLiteral("connectionUUID")),
              QStringLiteral("U1"));
    m_helper->state(VPNGUIConnection::Disconnected);
    ASSERT_TRUE(reachesState(connection, VPNGUIConnection::Disconnected));
}

// An accepted key is remembered for one attempt only. The engine asks about the same chain twice
// in each attempt, which tells a remembered verdict apart from a new one.
TEST_F(OstrelleVPNGUIConnectionTest, AcceptedKeyIsNotJudgedAgainInTheAttemptButIsInTheNext) {
    const QString chain = NetFixtures::text(QStringLiteral("server-chain.pem"));
    ASSERT_FALSE(chain.isEmpty());
    const auto connection = makeConnection(QStringLiteral("remote 127.0.0.1\n"));
    // Atomic, so that the test can read the count and change the verdict even when the evaluator
    // is called from another thread.
    std::atomic<int> evaluations{0};
    std::atomic<qint64> verdict{0};
    connection->setTrustEvaluator([&](const QFCertificate&, const QString&) -> qint64 {
        ++evaluations;
        return verdict.load();
    });
    // Collects the answers of all attempts so far, in the order they were sent, so the counts
    // expected below grow by two with each attempt.
    const auto verdicts = [&] {
        QStringList answers;
        for (const auto& request : m_helper->requests(QStringLiteral("sendString"))) {
            answers.append(request.content.value(QStringLiteral("data")).toString());
        }
        return answers;
    };
    for (int attempt = 1; attempt <= 2; ++attempt) {
        connection->connect();
        ASSERT_TRUE(eventually(
            [&] {
                return m_helper->requests(QStringLiteral("startOstrelleSSL")).size() == attempt;
            },
            10s));
        m_helper->needString(QStringLiteral("server_cert_verify"), chain);
        m_helper->needString(QStringLiteral("server_cert_verify"), chain);
        // After the first attempt there are 2 answers and 1 evaluation, after the second 4 answers
        // and 2 evaluations. The second question of each attempt is answered from memory.
        ASSERT_TRUE(eventually([&] { return verdicts().size() == qsizetype{2} * attempt; }));
        EXPECT_EQ(evaluations.load(), attempt);
        m_helper->state(VPNGUIConnection::Disconnected);
        // The attempt is over once its reset has run.
        ASSERT_TRUE(eventually([&] {
            return connection->getState() == VPNGUIConnection::Disconnected &&
                   !connection->getConnectionHasStarted();
        }));
    }
    EXPECT_EQ(verdicts(), QStringList(4, QStringLiteral("ok")));

    // Refused keys are judged every time and answered "fail".
    verdict = 1;
    connection->connect();
    ASSERT_TRUE(eventually(
        [&] { return m_helper->requests(QStringLiteral("startOstrelleSSL")).size() == 3; }, 10s));
    m_helper->needString(QStringLiteral("server_cert_verify"), chain);
    m_helper->needString(QStringLiteral("server_cert_verify"), chain);
    ASSERT_TRUE(eventually([&] { return verdicts().size() == 6; }));
    EXPECT_EQ(verdicts().mid(4), QStringList(2, QStringLiteral("fail")));
    EXPECT_EQ(evaluations.load(), 4);
    m_helper->state(VPNGUIConnection::Disconnected);
    // One connection and one delegate served all three attempts, and each must have reported its
    // end exactly once.
    ASSERT_TRUE(eventually(
        [&] { return m_delegate->statesSeen().count(VPNGUIConnection::Disconnected) == 3; }));
}

// An open prompt must not keep an attempt alive. Whether the user disconnects or the application
// quits, the prompt is cancelled, the engine is told "fail" and the attempt ends without anyone
// answering.
TEST_F(OstrelleVPNGUIConnectionTest, DisconnectOrQuitCancelsTheTrustPromptAndTheAttemptEnds) {
    const QString chain = NetFixtures::text(QStringLiteral("server-chain.pem"));
    ASSERT_FALSE(chain.isEmpty());
    // The quit goes through the connection manager, which loads its profile from the data folder.
    qputenv("XDG_DATA_HOME", m_root.file(QStringLiteral("data")).toUtf8());
    const QString profiles = m_root.file(QStringLiteral("data/TolvaneVPP/OstrelleSSL/1"));
    // The folder's name is the id the connection is looked up by below. Folder and profile must be
    // there before the manager is first asked for, as that is when it loads them.
    QDir().mkpath(profiles);
    QFile profile(profiles + QStringLiteral("/config.conf"));
    ASSERT_TRUE(profile.open(QIODevice::WriteOnly));
    profile.write("#tolvane name Prompted\nremote 127.0.0.1\n");
    profile.close();
    const auto manager = VPNConnectionManager::manager();
    int quitReplies = 0;
    QObject::connect(manager.get(), &VPNConnectionManager::readyToQuit, [&] { ++quitReplies; });
    const auto managed = std::static_pointer_cast<OstrelleVPNGUIConnection>(
        manager->getConnectionById(QStringLiteral("1")));
    ASSERT_TRUE(managed);
    // This connection comes from the manager and not from makeConnection, so it has to be pointed
    // at the test's helper here.
    managed->setHelperSocketPath(m_root.file(QStringLiteral("helper.sock")));

    // One way to end an attempt, with the connection it acts on. `end` runs while the prompt is
    // open.
    struct EndCase {
        const char* name;
        std::shared_ptr<OstrelleVPNGUIConnection> connection;
        std::function<void()> end;
    };
    const auto own = makeConnection(QStringLiteral("remote 127.0.0.1\n"));
    const QList<EndCase> cases = {
        {"a disconnect", own, [&] { own->disconnect(); }},
        {"quit", managed, [&] { EXPECT_FALSE(manager->applicationTerminating()); }},
    };
    int attempt = 0;
    for (const EndCase& c : cases) {
        ++attempt;
        // The helper numbers the attempts it starts, so the first case runs as "U1" and the second
        // as "U2".
        const QString uuid = QStringLiteral("U%1").arg(attempt);
        // Looks only at requests that name this case's id. Otherwise the second case would find
        // the disconnect and the "fail" of the first and pass at once.
        const auto sentFor = [&](const QString& command) {
            QStringList data;
            for (const auto& request : m_helper->requests(command)) {
                if (request.content.value(QStringLiteral("connectionUUID")) == uuid) {
                    data.append(request.content.value(QStringLiteral("data")).toString());
                }
            }
            return data;
        };
        auto shownPrompt = std::make_unique<UnansweredTrustPrompt>([&] {
            c.end();
            // The helper ends the engine on the disconnect and reports it.
            ASSERT_TRUE(
                eventually([&] { return !sentFor(QStringLiteral("disconnect")).isEmpty(); }, 10s))
                << c.name;
            m_helper->state(VPNGUIConnection::Disconnected);
        });
        // Taken before ownership moves to CertificateTrustPrompts. It can be used until the
        // presenter is replaced at the end of this case.
        const UnansweredTrustPrompt* prompt = shownPrompt.get();
        CertificateTrustPrompts::setPresenter(std::move(shownPrompt));
        c.connection->connect();
        // The prompt and its timers live on the main thread, which is this one, so the waits have
        // to serve events; a plain wait would leave them stuck.
        ASSERT_TRUE(eventuallyServingEvents(
            [&] {
                return m_helper->requests(QStringLiteral("startOstrelleSSL")).size() == attempt;
            },
            10s))
            << c.name;
        m_helper->needString(QStringLiteral("server_cert_verify"), chain);

        ASSERT_TRUE(eventuallyServingEvents(
            [&] { return c.connection->getState() == VPNGUIConnection::Disconnected; }, 10s))
            << c.name;
        // One prompt, cancelled once, and not ended by its time limit: together these show that
        // the disconnect or quit closed it.
        EXPECT_EQ(prompt->shown, 1) << c.name;
        EXPECT_EQ(prompt->cancels, 1) << c.name;
        EXPECT_FALSE(prompt->timedOut) << c.name << ": the prompt stayed open";
        ASSERT_TRUE(eventually([&] { return !sentFor(QStringLiteral("sendString")).isEmpty(); }))
            << c.name;
        EXPECT_EQ(sentFor(QStringLiteral("sendString")), QStringList{QStringLiteral("fail")})
            << c.name << ": cancelled, the server is refused";
        // Destroys the prompt, and its timers with it, so this comes after the last check that
        // reads it.
        CertificateTrustPrompts::setPresenter(nullptr);
        CertificateTrustPrompts::clearRecorded();
    }
    // Only the quit case asks the manager to terminate, so exactly one reply is due, and it comes
    // once that attempt has ended.
    ASSERT_TRUE(eventuallyServingEvents([&] { return quitReplies == 1; }));
    qunsetenv("XDG_DATA_HOME");
}

/// A keychain that cannot be read while a profile remembers its client identity: the attempt
/// answers the engine without an identity, tells the user, and the profile keeps the identity,
/// even when the next attempt saves it.
class UnreadableKeychainDriverTest : public OstrelleVPNGUIConnectionTest {
protected:
    void SetUp() override {
        OstrelleVPNGUIConnectionTest::SetUp();
        // The recorded alerts outlive a single test, so they are cleared here and again in the
        // tear-down. An old alert would satisfy the check for a new one.
        QFAlerts::clearRecorded();
    }
    void TearDown() override {
        QFAlerts::clearRecorded();
        OstrelleVPNGUIConnectionTest::TearDown();
    }
    // Runs two attempts with the same remembered reference. The first shows that an unreadable
    // keychain does not remove it from the configuration in memory, the second that it is still
    // there when the profile is written to disk.
    void expectTheRememberedIdentityKept(const QString& remembered) {
        const QString profileText =
            QStringLiteral(
                "#tolvane name Office\nremote 127.0.0.1\n#tolvane ClientCertificate %1\n")
                .arg(remembered);
        QFile profile(m_folder + QStringLiteral("/config.conf"));
        ASSERT_TRUE(profile.open(QIODevice::WriteOnly));
        // The same text goes to disk and into the connection, so the file read at the end shows
        // what a later save made of it.
        profile.write(profileText.toUtf8());
        profile.close();

        const auto connection = makeConnection(profileText);
        connection->connect();
        ASSERT_TRUE(eventually(
            [&] { return !m_helper->requests(QStringLiteral("startOstrelleSSL")).isEmpty(); },
            10s));
        // This request sends the connection to the keychain. The engine waits for the answer, so
        // an empty one must be sent even though the identity cannot be read.
        m_helper->needString(QStringLiteral("client_identity"));
        ASSERT_TRUE(eventually(
            [&] { return !m_helper->requests(QStringLiteral("sendString")).isEmpty(); }, 30s));
        const auto answer = m_helper->requests(QStringLiteral("sendString")).constFirst();
        EXPECT_EQ(answer.content.value(QStringLiteral("reference")),
                  QStringLiteral("client_identity"));
        EXPECT_EQ(answer.content.value(QStringLiteral("data")), QString()) << "nothing to send";

        // Read from the configuration in memory, before anything has been saved. A reference lost
        // here would be missing from the next save too.
        EXPECT_EQ(connection->getVPNConfiguration().getFirstParameterForMetaCommand(
                      QStringLiteral("ClientCertificate")),
                  remembered)
            << "the remembered identity was dropped from the profile";
        // The alert runs on the main thread.
        ASSERT_TRUE(eventuallyServingEvents([&] { return !QFAlerts::shown().isEmpty(); }));
        const QFAlertRequest told = QFAlerts::shown().constFirst();
        // "Office" is the name the profile gives itself, so the alert tells the user which
        // connection is affected.
        EXPECT_TRUE(told.text.contains(QStringLiteral("Office"))) << told.text.toStdString();

        connection->disconnect();
        ASSERT_TRUE(eventually(
            [&] { return !m_helper->requests(QStringLiteral("disconnect")).isEmpty(); }));
        m_helper->state(VPNGUIConnection::Disconnected);
        ASSERT_TRUE(reachesState(connection, VPNGUIConnection::Disconnected));

        // The next attempt saves the profile (it writes the HTTP proxy into it): what it keeps is
        // what the user remembered.
        const auto settings = QFPreferences::userPreferences();
        // A manual proxy makes the next attempt change the profile, and that change is what causes
        // the save.
        settings->setObject(QStringLiteral("http"), QStringLiteral("ProxyServerType"));
        settings->setObject(QStringLiteral("127.0.0.1"), QStringLiteral("ProxyServerAddress"));
        settings->setInteger(3128, QStringLiteral("ProxyServerPort"));
        // State 2 comes before the attempt's end, and a connect before that end does nothing.
        ASSERT_TRUE(eventually([&] { return !connection->getConnectionHasStarted(); }, 10s));
        connection->connect();
        ASSERT_TRUE(eventually(
            [&] { return m_helper->requests(QStringLiteral("startOstrelleSSL")).size() == 2; },
            10s));
        // The profile is saved before the start request goes out, so with the second request at
        // the helper the file can be read.
        ASSERT_TRUE(profile.open(QIODevice::ReadOnly));
        const QString saved = QString::fromUtf8(profile.readAll());
        profile.close();
        // Shows that a save took place. Without it the next check could pass on the file this
        // method wrote itself.
        EXPECT_TRUE(saved.contains(QStringLiteral("http-proxy 127.0.0.1 3128"))) << "not saved";
        EXPECT_TRUE(saved.contains(QStringLiteral("#tolvane ClientCertificate ") + remembered))
            << saved.toStdString();
        connection->disconnect();
        ASSERT_TRUE(eventually(
            [&] { return m_helper->requests(QStringLiteral("disconnect")).size() == 2; }));
        m_helper->state(VPNGUIConnection::Disconnected);
        ASSERT_TRUE(reachesState(connection, VPNGUIConnection::Disconnected));
    }
};

// A locked keyring, inside the private Secret Service of tests/app/with-secret-service (registered
// on its own as app_core_tests.LockedKeyringDriverTest, since the keyring cannot be unlocked
// again).
class LockedKeyringDriverTest : public UnreadableKeychainDriverTest {
protected:
    void SetUp() override {
        // First, so that the fixture's tear-down finds what it undoes, skipped or not.
        UnreadableKeychainDriverTest::SetUp();
        // A skip here leaves out the test body but not the tear-down, which is why the base set-up
        // has to run first.
        if (qEnvironmentVariableIsEmpty("PATHMOOR_SECRET_SERVICE")) {
            GTEST_SKIP() << "needs the private Secret Service of tests/app/with-secret-service";
        }
    }
};

TEST_F(LockedKeyringDriverTest, ALockedKeyringKeepsTheRememberedIdentityAndSaysSo) {
    TestPKI pki;
    const auto identity = QFIdentity::identityWithPEMString(pki.leaf.keyPEM() + pki.leaf.pem());
    ASSERT_TRUE(identity);
    // The identity is stored while the keyring is still open, which gives a reference to something
    // that exists. Locking comes after, so the keychain fails because it cannot be read and not
    // because the item is missing.
    const QByteArray reference = QFKeychain::addIdentity(*identity, QStringLiteral("Me"));
    ASSERT_FALSE(reference.isEmpty());
    ASSERT_TRUE(lockDefaultKeyring());
    // The profile keeps the reference as base64 text, so the test passes it in the form a saved
    // profile would have.
    expectTheRememberedIdentityKept(QString::fromLatin1(reference.toBase64()));
}

// No Secret Service on the session bus: registered as app_core_tests.UnreachableKeyringDriverTest
// with a session bus address where nothing listens.
class UnreachableKeyringDriverTest : public UnreadableKeychainDriverTest {
protected:
    void SetUp() override {
        UnreadableKeychainDriverTest::SetUp();
        // The variable only says that the test was started with such an address; the test does not
        // set one up itself. An ordinary run is skipped.
        if (qEnvironmentVariableIsEmpty("PATHMOOR_SECRET_SERVICE_UNREACHABLE")) {
            GTEST_SKIP() << "needs a session bus address where nothing listens";
        }
    }
};

TEST_F(UnreachableKeyringDriverTest, AnUnreachableKeyringKeepsTheRememberedIdentityAndSaysSo) {
    // With no service to store an identity in, a fixed text stands in the profile. It is never
    // resolved and only has to come through both attempts unchanged.
    expectTheRememberedIdentityKept(QStringLiteral("c29tZS11dWlk"));
}

} // namespace
