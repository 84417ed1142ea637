// A refused login, as the user meets it: the password typed into the real prompt with "Remember
// in keychain" ticked, a keyring that holds the store in a dialog of its own, the real helper and
// the vendor test server. Every attempt ends with the engine's rejection line and a "Login Failed"
// alert, the one of a typed pair or the one of a stored pair. Against a real Secret Service
// (registered as app_core_tests.login_refused under tests/app/with-secret-service; elsewhere it
// skips).
#include "tests/app/core/connections/ConnectionEndToEndFixture.h"

#include "app/core/keychain/QFKeychain.h"
#include "app/core/keychain/QFSecretService.h"
#include "app/core/support/QFAlerts.h"
#include "app/interface/prompts/ConnectionPromptWindows.h"
#include "app/interface/prompts/PromptWindow.h"

#include <thread>

namespace {

using namespace std::chrono_literals;

class LoginRefusedEndToEndTest : public ConnectionEndToEndTest {
protected:
    void SetUp() override {
        if (qEnvironmentVariableIsEmpty("PATHMOOR_SECRET_SERVICE")) {
            GTEST_SKIP() << "needs the private Secret Service of tests/app/with-secret-service";
        }
        ConnectionEndToEndTest::SetUp();
        ASSERT_TRUE(QFSecretService::remove(QFSecretService::Kind::generic, {}).ok());
        QFPreferences::userPreferences()->setBool(true, QStringLiteral("KeyChainSupport"));
        // The prompts are the application's own windows (offscreen), answered through their
        // buttons.
        ConnectionPrompts::setPresenter(std::make_unique<ConnectionPromptWindows>());
        QFAlerts::clearRecorded();
    }
    void TearDown() override {
        QFSecretService::setStoreHold({});
        PromptWindow::clearNextAnswers();
        QFAlerts::clearRecorded();
        ConnectionEndToEndTest::TearDown();
    }
};

TEST_F(LoginRefusedEndToEndTest, EveryRefusalEndsWithItsLineAndItsAlertWhileTheKeyringHolds) {
    const auto server = startServer();
    std::shared_ptr<OstrelleVPNGUIConnection> connection;
    ASSERT_NO_FATAL_FAILURE(loadConnection(
        officeProfile(QStringLiteral("#tolvane autoreconnect false\n")), &connection));
    // The keyring's own dialog holds every store, as one does while it makes a new keyring.
    QFSecretService::setStoreHold([] { std::this_thread::sleep_for(500ms); });
    const QStringList typedAlert = {
        QFLocalizedStrings::textNamingConnection(QStringLiteral("AUTHFAILED"),
                                                 QStringLiteral("Office")),
        QFLocalizedStrings::textNamingConnection(QStringLiteral("AUTHFAILEDDESC"),
                                                 QStringLiteral("Office"))};
    const QStringList storedAlert = {
        QFLocalizedStrings::textNamingConnection(QStringLiteral("AUTHFAILEDKEYCHAIN"),
                                                 QStringLiteral("Office")),
        QFLocalizedStrings::textNamingConnection(QStringLiteral("AUTHFAILEDKEYCHAINDESC"),
                                                 QStringLiteral("Office"))};

    // The lines and the alert used to be lost now and then (the channel's end overtook its last
    // events): many attempts, so a loss shows.
    constexpr int kAttempts = 20;
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
        SCOPED_TRACE(attempt);
        // A typed pair is remembered; the next attempt answers with it from the keychain, is
        // refused, and forgets it: the two alerts take turns.
        const bool typed = !QFKeychain::usernamePasswordWithProtocol(
            QStringLiteral("ostrellessl"), QStringLiteral("Office"), QStringLiteral("1"));
        if (typed) {
            PromptWindow::setNextAnswer(
                {true,
                 {{QStringLiteral("usernameField"), kUser},
                  {QStringLiteral("passwordField"), QStringLiteral("wrong")}},
                 true});
        }
        connection->clearLog();
        const qsizetype alertsBefore = QFAlerts::shown().size();
        CertificateTrustPrompts::setNextAnswer(true);
        ASSERT_TRUE(runInNamespace(m_namespaces.clientNamespace(), [&] { connection->connect(); }));
        ASSERT_TRUE(eventuallyServingEvents(
            [&] {
                return connection->getLogAsString().contains(
                           QStringLiteral("State changed to Disconnected")) &&
                       !connection->getConnectionHasStarted();
            },
            60s))
            << qPrintable(connection->getLogAsString());
        const QString log = connection->getLogAsString();
        EXPECT_TRUE(
            log.contains(QStringLiteral("Login details rejected by remote authentication server")))
            << qPrintable(log);
        QList<QStringList> alerts;
        for (const QFAlertRequest& shown : QFAlerts::shown().mid(alertsBefore)) {
            alerts.append({shown.title, shown.text});
        }
        EXPECT_EQ(alerts, QList<QStringList>{typed ? typedAlert : storedAlert});
        PromptWindow::clearNextAnswers();
    }
    EXPECT_EQ(server->events().count(QStringLiteral("result=rejected reason=credentials")),
              kAttempts);
}

} // namespace
