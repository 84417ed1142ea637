// The import-from-server sheet of the Connections pane end to end against the test server on
// loopback: the typed credentials bring a connection into the list, a challenge is answered in the
// string prompt, an untrusted certificate goes through the trust sheet and back, and a wrong
// password is an alert that keeps the sheet open with what was typed.
#include "app/interface/preferences/connections/ImportFromServerSheet.h"
#include "app/interface/certificates/CertificateTrustDialog.h"
#include "app/interface/prompts/PromptWindow.h"
#include "app/interface/prompts/StringRequestWindowController.h"
#include "tests/app/AppTestSupport.h"
#include "tests/app/core/import/ProfileServers.h"
#include "tests/app/interface/preferences/ConnectionsPaneFixture.h"

#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>

namespace {

// Adds a test server and a short request timeout to the Connections pane fixture. A test starts a
// server with its options, decides whether its certificate authority is known, then lets
// typeAndImport() do what the user would and serves events until the outcome shows.
class ImportFromServerSheetTest : public ConnectionsPaneFixture {
protected:
    void SetUp() override {
        ConnectionsPaneFixture::SetUp();
        ASSERT_TRUE(m_servers.isReady());
        // Accepted certificates are kept in static state shared by the tests. One accepted in an
        // earlier test could let a later request through without the trust sheet that the test
        // waits for.
        ServerProfileImport::clearAllowedCertificates();
        PromptWindow::clearNextAnswers();
        // The pane must exist before sheet() is used, since that reaches the sheet through it.
        makePane();
        // Three seconds is well under the ten that waitUntilIdle() allows, so a request without an
        // answer times out by itself before the test gives up waiting.
        sheet().serverImport().setTimeout(std::chrono::milliseconds(3000));
    }
    void TearDown() override {
        PromptWindow::clearNextAnswers();
        // Cleared again on the way out, so neither a prepared answer nor an accepted certificate
        // reaches the next test.
        ServerProfileImport::clearAllowedCertificates();
        ConnectionsPaneFixture::TearDown();
    }
    ImportFromServerSheet& sheet() { return *m_pane->importFromServerWin(); }

    /// Opens the sheet from the pane, types and presses Import.
    void typeAndImport(const QString& address, const QString& user, const QString& password) {
        m_pane->importConnectionFromServer();
        // A fatal failure here leaves this helper only; the calling test carries on to its own
        // checks.
        ASSERT_TRUE(sheet().isVisible());
        sheet().importFromServAddressField->setText(address);
        sheet().importFromServNameField->setText(user);
        sheet().importFromServPasswordField->setText(password);
        sheet().importFromServImportButton->click();
    }
    // Waits for the end of the request, not for success: it is also true after a refusal, and at
    // once if nothing is running. Callers check the outcome themselves.
    bool waitUntilIdle() {
        return eventuallyServingEvents(
            [this] { return !sheet().serverImport().isRequestRunning(); },
            std::chrono::milliseconds(10000));
    }

    ProfileServers m_servers;
};

TEST_F(ImportFromServerSheetTest, TheRightCredentialsAddTheServersConnectionAndCloseTheSheet) {
    const QString address = m_servers.startServer({});
    // Makes the server's certificate trusted for this request. Without it the import would stop at
    // the trust sheet, as the certificate test shows.
    sheet().serverImport().addCaCertificates(m_servers.testCA());
    typeAndImport(address, ProfileServers::kUser, ProfileServers::kPassword);
    // Checked before any events are served, so the request started by the click is still under way
    // and the sheet must already show it as busy.
    EXPECT_FALSE(sheet().importFromServImportButton->isEnabled());
    EXPECT_TRUE(sheet().importFromServProgress->isVisible());
    ASSERT_TRUE(waitUntilIdle());
    EXPECT_TRUE(QFAlerts::shown().size() <= 1) << "at most the import's own success alert";
    ASSERT_EQ(m_manager->connectionCount(), 1);
    EXPECT_TRUE(m_manager->getConnectionByDisplayName(QStringLiteral("Server Profile")));
    EXPECT_FALSE(sheet().isVisible());
    EXPECT_TRUE(sheet().importFromServImportButton->isEnabled());
    EXPECT_FALSE(sheet().importFromServProgress->isVisible());
    // The list in the pane may follow the manager's new connection a little later, so this waits
    // instead of reading it once.
    ASSERT_TRUE(eventuallyServingEvents(
        [this] { return m_pane->accountList()->topLevelItemCount() == 1; }));
}

TEST_F(ImportFromServerSheetTest, AChallengeIsAnsweredInTheStringPrompt) {
    const QString address = m_servers.startServer(
        {QStringLiteral("--challenge-flags"), QStringLiteral("R,E"),
         QStringLiteral("--challenge-text"), QStringLiteral("Enter your token"),
         QStringLiteral("--challenge-response"), QStringLiteral("424242")});
    sheet().serverImport().addCaCertificates(m_servers.testCA());
    PromptAnswer answer;
    answer.fields.insert(QStringLiteral("passwordField"), QStringLiteral("424242"));
    // The answer is prepared before the import starts, because the prompt comes up while the test
    // is serving events and takes it from there. It fills passwordField with the response the
    // server was told to expect.
    PromptWindow::setNextAnswer(answer);
    typeAndImport(address, ProfileServers::kUser, ProfileServers::kPassword);
    // Waits for the connection itself, which marks the end of the whole exchange, not just of one
    // request in it.
    ASSERT_TRUE(eventuallyServingEvents([this] { return m_manager->connectionCount() == 1; },
                                        std::chrono::milliseconds(10000)));
    ASSERT_NE(sheet().stringRequestWindow(), nullptr);
    EXPECT_EQ(sheet()
                  .stringRequestWindow()
                  ->findChild<QLabel*>(QStringLiteral("messageTextField"))
                  ->text(),
              QStringLiteral("Enter your token"));
    // The server's own report shows that the profile was handed out after the challenge, which the
    // connection count alone would not prove.
    EXPECT_TRUE(
        m_servers.lastServer().waitForEvent(QStringLiteral("result=profile after=challenge")));
    EXPECT_FALSE(sheet().isVisible());
}

TEST_F(ImportFromServerSheetTest, CancellingTheChallengeLeavesTheSheetIdleAndOpen) {
    const QString address =
        m_servers.startServer({QStringLiteral("--challenge-flags"), QStringLiteral("R")});
    sheet().serverImport().addCaCertificates(m_servers.testCA());
    PromptAnswer cancel;
    cancel.ok = false;
    PromptWindow::setNextAnswer(cancel);
    typeAndImport(address, ProfileServers::kUser, ProfileServers::kPassword);
    // Two waits in order: first for the prompt to have been made, then for the Import button to
    // come back once the cancel has been handled. The button alone would not show that a challenge
    // was ever asked.
    ASSERT_TRUE(eventuallyServingEvents([this] { return sheet().stringRequestWindow() != nullptr; },
                                        std::chrono::milliseconds(10000)));
    ASSERT_TRUE(eventuallyServingEvents(
        [this] { return sheet().importFromServImportButton->isEnabled(); }));
    EXPECT_TRUE(sheet().isVisible());
    EXPECT_FALSE(sheet().importFromServProgress->isVisible());
    EXPECT_EQ(m_manager->connectionCount(), 0);
    // Cancelling is the user's choice and not a failure, so no alert may follow.
    EXPECT_TRUE(QFAlerts::shown().isEmpty());
}

// The certificate authority is left out on purpose, so the first request ends at the certificate.
// The test then takes both ways out of the trust sheet in turn: cancelling, which must add
// nothing, and accepting, which must finish the import.
TEST_F(ImportFromServerSheetTest, AnUntrustedCertificateGoesThroughTheTrustSheetAndBack) {
    const QString address = m_servers.startServer({});
    typeAndImport(address, ProfileServers::kUser, ProfileServers::kPassword);
    ASSERT_TRUE(waitUntilIdle());
    ASSERT_NE(sheet().trustSheet(), nullptr);
    EXPECT_FALSE(sheet().isVisible()) << "the import sheet makes way for the trust sheet";
    EXPECT_TRUE(QFAlerts::shown().isEmpty());

    // Cancel: the sheet comes back idle with what was typed.
    sheet().trustSheet()->reject();
    EXPECT_TRUE(sheet().isVisible());
    EXPECT_TRUE(sheet().importFromServImportButton->isEnabled());
    EXPECT_EQ(sheet().importFromServAddressField->text(), address);
    EXPECT_EQ(m_manager->connectionCount(), 0);

    // Continue: a fresh request for that host, which now succeeds.
    sheet().importFromServImportButton->click();
    ASSERT_TRUE(waitUntilIdle());
    ASSERT_TRUE(eventuallyServingEvents([this] { return sheet().trustSheet() != nullptr; }));
    sheet().trustSheet()->accept();
    // Accepting starts the new request by itself. Import is not pressed again, so the connection
    // can come from nowhere else.
    ASSERT_TRUE(eventuallyServingEvents([this] { return m_manager->connectionCount() == 1; },
                                        std::chrono::milliseconds(10000)));
    EXPECT_FALSE(sheet().isVisible());
}

// A server that hands out a profile of a kind that makes no connection (OpenVPN): the user hears
// it as from the same profile opened as a file, in the same words, and nothing is added.
TEST_F(ImportFromServerSheetTest, AProfileOfAnotherKindIsToldAsFromAFile) {
    const QByteArray openVPN = "client\nremote 127.0.0.1 1194\n";
    const QString profile = writeFile(QStringLiteral("server.ovpn"), openVPN);
    // The file is opened first to obtain the reference alert. The server's alert is compared with
    // it and not with fixed words, so the test holds when the wording changes.
    EXPECT_FALSE(m_opener.openFile(profile));
    const QList<QFAlertRequest> fromFile = QFAlerts::shown();
    ASSERT_EQ(fromFile.size(), 1);
    // The recorded alerts are emptied here so that the single one counted below is the server's.
    QFAlerts::clearRecorded();

    // Serves the very file opened above, so both paths judge the same content.
    const QString address = m_servers.startServer({QStringLiteral("--profile-file"), profile});
    sheet().serverImport().addCaCertificates(m_servers.testCA());
    typeAndImport(address, ProfileServers::kUser, ProfileServers::kPassword);
    ASSERT_TRUE(waitUntilIdle());
    ASSERT_TRUE(m_servers.lastServer().waitForEvent(QStringLiteral("result=profile")));
    const QList<QFAlertRequest> fromServer = QFAlerts::shown();
    ASSERT_EQ(fromServer.size(), 1);
    EXPECT_EQ(fromServer.first().title, fromFile.first().title);
    EXPECT_EQ(fromServer.first().text, fromFile.first().text);
    EXPECT_EQ(m_manager->connectionCount(), 0);
    // The profile was received before it was refused, so the profiles folder is checked as well as
    // the connection count.
    EXPECT_EQ(QDir(m_profiles).entryList(QDir::AllEntries | QDir::NoDotAndDotDot), QStringList{})
        << "nothing of it stays";
}

TEST_F(ImportFromServerSheetTest, AWrongPasswordIsAnAlertAndTheSheetKeepsWhatWasTyped) {
    const QString address = m_servers.startServer({});
    sheet().serverImport().addCaCertificates(m_servers.testCA());
    typeAndImport(address, ProfileServers::kUser, QStringLiteral("wrong"));
    ASSERT_TRUE(waitUntilIdle());
    // Compared through the localized string's key, so the check does not depend on the language or
    // the wording.
    EXPECT_EQ(alertTitles(),
              QStringList{QFLocalizedStrings::text(QStringLiteral("SRVIMPORTAUTHFAILED"))});
    EXPECT_TRUE(sheet().isVisible());
    EXPECT_TRUE(sheet().importFromServImportButton->isEnabled());
    EXPECT_EQ(sheet().importFromServNameField->text(), ProfileServers::kUser);
    // The wrong password stays too, so the user can correct it without typing everything again.
    EXPECT_EQ(sheet().importFromServPasswordField->text(), QStringLiteral("wrong"));
    EXPECT_EQ(m_manager->connectionCount(), 0);

    // Cancel without a request closes the sheet.
    sheet().cancelImportConnectionFromServer();
    EXPECT_FALSE(sheet().isVisible());
}

} // namespace
