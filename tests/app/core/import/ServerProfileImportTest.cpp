// Import from server end to end against the test server on loopback: credentials, one
// challenge, the untrusted-certificate choice pinned to that certificate, wrong password,
// failures, and the address checks. Alerts are compared by their keys (no string table here).
#include "app/core/import/ServerProfileImport.h"
#include "app/core/support/QFAlerts.h"
#include "app/core/support/QFUtilities.h"
#include "tests/app/AppTestSupport.h"
#include "tests/app/core/import/ProfileServers.h"
#include "tests/support/system/files/TemporaryRoot.h"

#include <QFile>
#include <QFileInfo>

#include <gtest/gtest.h>

namespace {

// Each test starts a server process, passes its address to the importer as a click would, and
// serves events until the request is idle. The importer reports through a recording view, a
// callback that receives the profile's path, and the recorded alerts; the tests check all three.
// Where the importer asks something, the view only stores the question and the test gives the
// answer with a further call. A test that wants the profile without a certificate question must
// add the test authority before the click.
const QString kUser = ProfileServers::kUser;
const QString kPassword = ProfileServers::kPassword;

// Stands in for the sheet and never answers by itself, so a test decides when a challenge or a
// certificate question is settled.
class RecordingView : public ServerProfileImportView {
public:
    void setRequestRunning(bool value) override { running = value; }
    void askForChallengeResponse(const QString& user, const QString& state,
                                 const QString& text) override {
        // The stored order is user, state, text; the tests read them back by index 0, 1 and 2.
        challenges.append({user, state, text});
    }
    void showCertificateTrustSheet(const QUrl& url, const QList<QByteArray>& chain) override {
        trustSheets.append({url, chain});
    }
    void importSucceeded() override { ++succeeded; }

    bool running = false;
    QList<QStringList> challenges;
    QList<std::pair<QUrl, QList<QByteArray>>> trustSheets;
    // A counter rather than a flag, so a success reported twice would show.
    int succeeded = 0;
};

class ServerProfileImportTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(m_servers.isReady());
        QFAlerts::clearRecorded();
        // The allowed certificates are static and outlive the importer. Without clearing them, a
        // choice made in one test would suppress the trust sheet in the next.
        ServerProfileImport::clearAllowedCertificates();
        // The text is read during the callback because the file is gone once the import is over.
        // An unreadable file is recorded as an empty string, so the number of entries still equals
        // the number of calls.
        m_import = std::make_shared<ServerProfileImport>(m_view, [this](const QString& path) {
            QFile file(path);
            m_imported.append(file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll())
                                                             : QString());
            m_importedPaths.append(path);
        });
        // This is well below the ten seconds that waitUntilIdle allows, so a silent server shows
        // up as the importer's own failure and not as a wait that ran out.
        m_import->setTimeout(std::chrono::milliseconds(2000));
    }
    void TearDown() override {
        // The importer goes first, since its callback and its view refer to members of this
        // fixture.
        m_import.reset();
        QFAlerts::clearRecorded();
        ServerProfileImport::clearAllowedCertificates();
    }
    QString startServer(const QStringList& extra, bool untrusted = false) {
        return m_servers.startServer(extra, untrusted);
    }
    void trustTestCA() { m_import->addCaCertificates(m_servers.testCA()); }
    // Events are served while waiting, as the request makes progress on this thread's event loop.
    // True means the request ended, whether well or badly.
    bool waitUntilIdle() {
        return eventuallyServingEvents([this] { return !m_import->isRequestRunning(); },
                                       std::chrono::milliseconds(10000));
    }
    QStringList alertTitles() const {
        QStringList titles;
        for (const QFAlertRequest& request : QFAlerts::shown()) {
            titles.append(request.title);
        }
        return titles;
    }

    ProfileServers m_servers;
    RecordingView m_view;
    std::shared_ptr<ServerProfileImport> m_import;
    QStringList m_imported;
    QStringList m_importedPaths;
};

TEST_F(ServerProfileImportTest, TheRightCredentialsBringTheProfileAndLeaveNoFileBehind) {
    const QString address = startServer({});
    trustTestCA();
    // The spaces in front, the scheme and the line end all have to be stripped before the host and
    // port are used.
    m_import->importFromServerClicked(QStringLiteral("  https://") + address + QStringLiteral("\n"),
                                      kUser, kPassword);
    // No event has been served yet, so the view is told of the running request within the click
    // itself.
    EXPECT_TRUE(m_view.running);
    ASSERT_TRUE(waitUntilIdle());
    ASSERT_EQ(m_imported.size(), 1) << alertTitles().join(QLatin1Char(',')).toStdString();
    EXPECT_TRUE(m_imported.first().contains(QStringLiteral("remote 127.0.0.1")));
    EXPECT_EQ(m_view.succeeded, 1);
    EXPECT_FALSE(m_view.running);
    EXPECT_TRUE(QFAlerts::shown().isEmpty());
    // The callback could still read this file, so its absence shows that it was removed after the
    // import.
    EXPECT_FALSE(QFileInfo::exists(m_importedPaths.first()));
    // The user name went percent-encoded and the server decoded it.
    EXPECT_TRUE(m_servers.lastServer().waitForEvent(QStringLiteral("result=profile")));
}

// The profile waits in a temporary folder of the user's; where none can be made the user hears
// that, naming the folder and the system's reason, and the sheet stays for another try.
TEST_F(ServerProfileImportTest, WithoutATemporaryFolderTheFailureIsToldAsWhatItIs) {
    TemporaryRoot root;
    const QString blocker = root.file(QStringLiteral("blocker"));
    QFile file(blocker);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.close();
    // A plain file stands where a folder is expected, so creating anything below it fails with
    // "Not a directory", for root too.
    qputenv("XDG_RUNTIME_DIR", blocker.toUtf8());
    qputenv("XDG_CACHE_HOME", (blocker + QStringLiteral("/cache")).toUtf8());
    const QString address = startServer({});
    trustTestCA();
    m_import->importFromServerClicked(address, kUser, kPassword);
    ASSERT_TRUE(waitUntilIdle());
    // The variables belong to the whole process and are unset before the next assertion that could
    // leave the test early.
    qunsetenv("XDG_RUNTIME_DIR");
    qunsetenv("XDG_CACHE_HOME");
    EXPECT_TRUE(m_imported.isEmpty()) << "nothing reached the import";
    ASSERT_EQ(QFAlerts::shown().size(), 1);
    // Both places in the text carry the same marker, so one argument fills them: the blocker
    // itself and the cache path below it.
    EXPECT_EQ(QFAlerts::shown().first().text,
              QStringLiteral("A temporary folder could not be made in %1 (Not a directory) or in "
                             "%1/cache (Not a directory).")
                  .arg(blocker));
    EXPECT_EQ(m_view.succeeded, 0);
    EXPECT_FALSE(m_view.running);
}

TEST_F(ServerProfileImportTest, AWrongPasswordIsAnAuthenticationFailure) {
    const QString address = startServer({});
    trustTestCA();
    m_import->importFromServerClicked(address, kUser, QStringLiteral("wrong"));
    ASSERT_TRUE(waitUntilIdle());
    EXPECT_EQ(alertTitles(), QStringList{QStringLiteral("SRVIMPORTAUTHFAILED")});
    EXPECT_TRUE(m_imported.isEmpty());
    EXPECT_EQ(m_view.succeeded, 0);
}

TEST_F(ServerProfileImportTest, OneChallengeIsAnsweredWithTheTypedResponse) {
    const QString address =
        startServer({QStringLiteral("--challenge-flags"), QStringLiteral("R,E"),
                     QStringLiteral("--challenge-text"), QStringLiteral("Enter your token"),
                     QStringLiteral("--challenge-response"), QStringLiteral("424242")});
    trustTestCA();
    m_import->importFromServerClicked(address, kUser, kPassword);
    // Waiting for idle would not work here, because the request counts as running for as long as
    // the prompt is open.
    ASSERT_TRUE(eventuallyServingEvents([this] { return !m_view.challenges.isEmpty(); }));
    const QStringList challenge = m_view.challenges.first();
    EXPECT_EQ(challenge.at(0), kUser); // decoded from base64, not encoded again
    EXPECT_EQ(challenge.at(2), QStringLiteral("Enter your token"));
    EXPECT_TRUE(m_view.running) << "the sheet waits for the prompt";
    // User and state go back just as the challenge brought them, with the typed response between
    // them. The state ties the answer to this challenge.
    m_import->sendChallengeResponse(challenge.at(0), QStringLiteral("424242"), challenge.at(1));
    ASSERT_TRUE(waitUntilIdle());
    EXPECT_EQ(m_imported.size(), 1);
    EXPECT_TRUE(
        m_servers.lastServer().waitForEvent(QStringLiteral("result=profile after=challenge")));
}

// The response differs from the one the server expects, so the exchange ends as an authentication
// failure. The count of one challenge shows that the user is not prompted a second time.
TEST_F(ServerProfileImportTest, AWrongResponseOrASecondChallengeFails) {
    const QString address =
        startServer({QStringLiteral("--challenge-flags"), QStringLiteral("R"),
                     QStringLiteral("--challenge-response"), QStringLiteral("424242")});
    trustTestCA();
    m_import->importFromServerClicked(address, kUser, kPassword);
    ASSERT_TRUE(eventuallyServingEvents([this] { return !m_view.challenges.isEmpty(); }));
    const QStringList challenge = m_view.challenges.first();
    m_import->sendChallengeResponse(challenge.at(0), QStringLiteral("000000"), challenge.at(1));
    ASSERT_TRUE(waitUntilIdle());
    EXPECT_EQ(alertTitles(), QStringList{QStringLiteral("SRVIMPORTAUTHFAILED")});
    EXPECT_TRUE(m_imported.isEmpty());
    EXPECT_EQ(m_view.challenges.size(), 1);
}

// The flags lack R, so no response is wanted from the user. The view sees no challenge, yet the
// profile arrives after a single click.
TEST_F(ServerProfileImportTest, AChallengeWithoutRIsAnsweredAtOnceWithAnEmptyResponse) {
    const QString address = startServer({QStringLiteral("--challenge-flags"), QStringLiteral("E")});
    trustTestCA();
    m_import->importFromServerClicked(address, kUser, kPassword);
    ASSERT_TRUE(waitUntilIdle());
    EXPECT_TRUE(m_view.challenges.isEmpty());
    EXPECT_EQ(m_imported.size(), 1);
}

// The user name in a challenge arrives as base64. If the decoded bytes are not valid text the
// request fails before the view is asked, so no prompt appears with a damaged name.
TEST_F(ServerProfileImportTest, AChallengeUserThatIsNotUTF8FailsAuthentication) {
    const QString address =
        startServer({QStringLiteral("--challenge-flags"), QStringLiteral("R"),
                     QStringLiteral("--challenge-user-base64"), QStringLiteral("/w==")});
    trustTestCA();
    m_import->importFromServerClicked(address, kUser, kPassword);
    ASSERT_TRUE(waitUntilIdle());
    EXPECT_TRUE(m_view.challenges.isEmpty());
    EXPECT_EQ(alertTitles(), QStringList{QStringLiteral("SRVIMPORTAUTHFAILED")});
}

// The test authority is left out on purpose, which makes even the ordinary server certificate
// untrusted.
TEST_F(ServerProfileImportTest, ContinuingPastAnUntrustedCertificateTrustsThatCertificateOnly) {
    const QString address = startServer({});
    m_import->importFromServerClicked(address, kUser, kPassword);
    ASSERT_TRUE(waitUntilIdle());
    ASSERT_EQ(m_view.trustSheets.size(), 1);
    EXPECT_EQ(m_view.trustSheets.first().first.host(), QStringLiteral("127.0.0.1"));
    EXPECT_FALSE(m_view.trustSheets.first().second.isEmpty());
    // An untrusted certificate is a question and not an error, so the sheet appears without an
    // alert.
    EXPECT_TRUE(QFAlerts::shown().isEmpty());
    EXPECT_FALSE(m_import->certificateTrustSheetDidEnd(0)) << "Cancel allows nothing";
    // The sheet coming up again proves that the cancelled one left nothing allowed.
    m_import->importFromServerClicked(address, kUser, kPassword);
    ASSERT_TRUE(waitUntilIdle());
    ASSERT_EQ(m_view.trustSheets.size(), 2);
    // The return value tells whether the certificate is now allowed; the test then makes the next
    // attempt itself with another click.
    ASSERT_TRUE(m_import->certificateTrustSheetDidEnd(1));
    m_import->importFromServerClicked(address, kUser, kPassword);
    ASSERT_TRUE(waitUntilIdle());
    EXPECT_EQ(m_imported.size(), 1);
    // Still two sheets: the third attempt went through on the stored choice.
    EXPECT_EQ(m_view.trustSheets.size(), 2);

    // Another certificate on the same host is not covered by that choice.
    const QString other = startServer({}, true);
    m_import->importFromServerClicked(other, kUser, kPassword);
    ASSERT_TRUE(waitUntilIdle());
    EXPECT_EQ(m_view.trustSheets.size(), 3);
    EXPECT_EQ(m_imported.size(), 1);
}

TEST_F(ServerProfileImportTest, AServerThatNeverAnswersFailsAfterTheTimeout) {
    const QString address =
        startServer({QStringLiteral("--misbehave"), QStringLiteral("stall-handshake")});
    // Replaces the two seconds from SetUp to keep the test short. The handshake stalls, so no
    // certificate is there to judge: the result is the general failure, with neither a trust sheet
    // nor an authentication alert.
    m_import->setTimeout(std::chrono::milliseconds(300));
    m_import->importFromServerClicked(address, kUser, kPassword);
    ASSERT_TRUE(waitUntilIdle());
    EXPECT_EQ(alertTitles(), QStringList{QStringLiteral("SRVIMPORTFAILED")});
    EXPECT_TRUE(m_view.trustSheets.isEmpty());
}

TEST_F(ServerProfileImportTest, CancelStopsTheRunningRequestOnly) {
    const QString address =
        startServer({QStringLiteral("--misbehave"), QStringLiteral("stall-handshake")});
    // With nothing running, cancelling returns false and has no effect.
    EXPECT_FALSE(m_import->cancelImportConnectionFromServer());
    m_import->importFromServerClicked(address, kUser, kPassword);
    // No events are served between click and cancel, so the request is certain to be still under
    // way. The state is idle as soon as the call returns, and a cancelled request raises no alert.
    EXPECT_TRUE(m_import->cancelImportConnectionFromServer());
    EXPECT_FALSE(m_view.running);
    EXPECT_FALSE(m_import->isRequestRunning());
    EXPECT_TRUE(QFAlerts::shown().isEmpty());
}

TEST_F(ServerProfileImportTest, AddressesAndUserNamesAreCheckedBeforeAnythingIsSent) {
    struct Case {
        QString address;
        QString user;
        QString alert;
    } const cases[] = {
        {QString(), kUser, QStringLiteral("SRVIMPORTNOADDRESS")},
        {QStringLiteral(" \n"), kUser, QStringLiteral("SRVIMPORTNOADDRESS")},
        {QStringLiteral("https://"), kUser, QStringLiteral("SRVIMPORTNOADDRESS")},
        {QStringLiteral("host:0"), kUser, QStringLiteral("SRVIMPORTNOADDRESS")},
        {QStringLiteral("host:70000"), kUser, QStringLiteral("SRVIMPORTNOADDRESS")},
        {QStringLiteral("host:abc"), kUser, QStringLiteral("SRVIMPORTNOADDRESS")},
        {QStringLiteral("[2001:db8::1"), kUser, QStringLiteral("SRVIMPORTNOADDRESS")},
        {QStringLiteral("[vpn.test]:443"), kUser, QStringLiteral("SRVIMPORTNOADDRESS")},
        {QStringLiteral("vpn.test"), QString(), QStringLiteral("SRVIMPORTNOUSERNAME")},
    };
    for (const Case& c : cases) {
        // Clearing for each row keeps the comparison to one alert, so a row that raised two would
        // fail.
        QFAlerts::clearRecorded();
        m_import->importFromServerClicked(c.address, c.user, QString());
        EXPECT_EQ(alertTitles(), QStringList{c.alert}) << c.address.toStdString();
        EXPECT_FALSE(m_import->isRequestRunning());
    }
}

} // namespace
