// The manager answers a connection's login from the keychain, never a proxy's, and forgets a
// stored pair the server refused. Against a real Secret Service (tests/app/with-secret-service,
// registered as app_core_tests.connection_keychain); elsewhere these tests skip.
#include "app/core/connections/ConnectionPrompts.h"
#include "app/core/connections/VPNConnectionManager.h"
#include "app/core/connections/VPNGUIConnection.h"
#include "app/core/keychain/QFKeychain.h"
#include "app/core/keychain/QFSecretService.h"
#include "app/core/support/QFAlerts.h"
#include "app/core/support/QFApplicationBundle.h"
#include "app/core/support/QFLocalizedStrings.h"
#include "framework/config/QFOstrelleConfiguration.h"
#include "framework/config/preferences/QFPreferences.h"
#include "tests/app/core/connections/RecordingPrompts.h"
#include "tests/app/core/keychain/KeyringLock.h"
#include "tests/support/system/files/TemporaryRoot.h"

#include <QDir>
#include <QFile>

#include <gtest/gtest.h>

#include <mutex>

namespace {

// Stores a user name and password in the keyring, has the manager ask for a login, and checks
// which of two recorders was reached: the connection, which keeps what it was told to send, or the
// prompt presenter, which keeps what it was told to show. Keyring items, preferences, alerts and
// the presenter outlive a single test, so the fixture resets them around each one. A stored pair
// is found by protocol, connection name and identifier, so the profile, the connection and the
// stored items must agree on all three.
const QString kProtocol = QStringLiteral("ostrellessl");

/// Records what it would send to the helper.
class AnsweredConnection : public VPNGUIConnection {
public:
    explicit AnsweredConnection(std::unique_ptr<QFVPNConfiguration> configuration)
        : VPNGUIConnection(std::move(configuration)) {
        // The pairs are stored under this protocol; with another one the lookup would miss them
        // and every login would be prompted.
        m_vpnProtocol = kProtocol;
    }
    void sendUsername(const QString& username, const QString& password,
                      const QString& reference) override {
        const std::scoped_lock lock(m_lock);
        m_sent.append(QStringList{username, password, reference});
    }
    // Hands out a copy made under the lock, so a caller can go on reading it while another login
    // is recorded.
    QList<QStringList> sent() const {
        const std::scoped_lock lock(m_lock);
        return m_sent;
    }

private:
    mutable std::mutex m_lock; // guards m_sent
    QList<QStringList> m_sent;
};

class ConnectionKeychainTest : public ::testing::Test {
protected:
    // A skip or failed assertion here keeps the test body from running, but googletest still calls
    // TearDown, which therefore relies on nothing that is set up below.
    void SetUp() override {
        if (qEnvironmentVariableIsEmpty("PATHMOOR_SECRET_SERVICE")) {
            GTEST_SKIP() << "needs the private Secret Service of tests/app/with-secret-service";
        }
        // A pair left by an earlier test would otherwise answer this one's login.
        for (auto kind : {QFSecretService::Kind::generic, QFSecretService::Kind::internet}) {
            ASSERT_TRUE(QFSecretService::remove(kind, {}).ok());
        }
        // Set before the shared preferences are dropped, so that the ones created next belong to
        // the test's own folder and not to the user's.
        qputenv("XDG_CONFIG_HOME", m_root.file(QStringLiteral("config")).toUtf8());
        QFPreferences::resetSharedPreferences();
        // The settings each test changes start from their defaults.
        QFPreferences::userPreferences()->setBool(true, QStringLiteral("KeyChainSupport"));
        QFPreferences::userPreferences()->setBool(false, QStringLiteral("RememberUsername"));
        QFAlerts::clearRecorded();
        auto presenter = std::make_unique<RecordingPrompts>();
        // The raw pointer is taken before the move. ConnectionPrompts owns the recorder from then
        // on, so m_prompts is valid only until TearDown replaces the presenter.
        m_prompts = presenter.get();
        ConnectionPrompts::setPresenter(std::move(presenter));
        QDir().mkpath(m_root.file(QStringLiteral("1")));
        const QString profile = m_root.file(QStringLiteral("1/config.conf"));
        QFile file(profile);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        // The name line makes this connection "Office", the name the tests store their pairs
        // under.
        file.write("#tolvane name Office\nremote vpn.test\n");
        // Closing flushes the buffered text; the configuration reads the same path next.
        file.close();
        m_connection = std::make_shared<AnsweredConnection>(
            QFVPNConfiguration::configurationWithFile<QFOstrelleConfiguration>(profile));
    }
    void TearDown() override {
        ConnectionPrompts::setPresenter(nullptr);
        QFAlerts::clearRecorded();
        QFPreferences::resetSharedPreferences();
        qunsetenv("XDG_CONFIG_HOME");
    }
    // The connection is none of the manager's, so its identifier is "".
    void ask(const QString& reference) {
        // Calls the manager directly with a login reference, as if the connection had asked. The
        // tests store their pairs with an empty identifier to match.
        m_manager->needUsernamePassword(reference, *m_connection, {}, {});
    }

    // Declared first and so destroyed last, after the connection and manager that may use files in
    // it.
    TemporaryRoot m_root;
    RecordingPrompts* m_prompts = nullptr;
    std::shared_ptr<AnsweredConnection> m_connection;
    std::shared_ptr<VPNConnectionManager> m_manager = std::make_shared<VPNConnectionManager>();
};

TEST_F(ConnectionKeychainTest, AStoredPairAnswersTheLoginButNeverAProxy) {
    QFKeychain::setUsernameAndPassword(QStringLiteral("alice"), QStringLiteral("s3cret"), kProtocol,
                                       QStringLiteral("Office"), QString());
    ask(QStringLiteral("auth_token_login"));
    // Read right after ask() without waiting: the stored pair must have been sent by the time
    // needUsernamePassword returns.
    EXPECT_EQ(m_connection->sent(),
              (QList<QStringList>{{QStringLiteral("alice"), QStringLiteral("s3cret"),
                                   QStringLiteral("auth_token_login")}}));
    EXPECT_TRUE(m_connection->getLoginDetailsInKeychain());
    EXPECT_TRUE(m_prompts->usernamePrompts().isEmpty());

    // Three spellings of a proxy reference; each must open a prompt although a stored pair is
    // available.
    for (const char* proxy : {"http_proxy", "HTTP Proxy", "SOCKS Proxy"}) {
        ask(QString::fromLatin1(proxy));
    }
    EXPECT_EQ(m_connection->sent().size(), 1) << "the VPN pair went to a proxy";
    EXPECT_EQ(m_prompts->usernamePrompts().size(), 3);

    // Without keychain support the stored pair is not read.
    QFPreferences::userPreferences()->setBool(false, QStringLiteral("KeyChainSupport"));
    ask(QStringLiteral("auth_token_login"));
    // Three proxy prompts plus this one make four.
    EXPECT_EQ(m_prompts->usernamePrompts().size(), 4);
}

TEST_F(ConnectionKeychainTest, AnEmptyStoredUserNameIsPromptedWithTheRememberedOne) {
    // Only the user name is missing. The stored password alone must not be sent, so both logins
    // below end in a prompt.
    QFKeychain::setUsernameAndPassword(QString(), QStringLiteral("s3cret"), kProtocol,
                                       QStringLiteral("Office"), QString());
    const auto settings = QFPreferences::userPreferences();
    settings->setBool(true, QStringLiteral("RememberUsername"));
    settings->setObject(QStringLiteral("bob"), QStringLiteral("LastUsername"));
    ask(QStringLiteral("auth_token_login"));
    // LastUsername still holds "bob"; with the setting off, the second prompt must ignore it.
    settings->setBool(false, QStringLiteral("RememberUsername"));
    ask(QStringLiteral("auth_token_login"));
    const auto shown = m_prompts->usernamePrompts();
    ASSERT_EQ(shown.size(), 2);
    EXPECT_EQ(shown.at(0).username, QStringLiteral("bob"));
    // Qt compares a null and an empty QString as equal, so either passes.
    EXPECT_EQ(shown.at(1).username, QString());
    EXPECT_TRUE(m_connection->sent().isEmpty());
    EXPECT_TRUE(QFAlerts::shown().isEmpty()) << "an open keyring that holds no pair is no news";
}

TEST_F(ConnectionKeychainTest, ARefusedStoredPairIsDeletedAndTheUserTold) {
    QFKeychain::setUsernameAndPassword(QStringLiteral("alice"), QStringLiteral("wrong"), kProtocol,
                                       QStringLiteral("Office"), QString());
    ask(QStringLiteral("auth_token_login"));
    // This flag tells a login answered from the keychain from a typed one, which decides what the
    // refusal below does.
    EXPECT_TRUE(m_connection->getLoginDetailsInKeychain());
    m_manager->usernamePasswordAuthFailed(*m_connection);
    EXPECT_FALSE(
        QFKeychain::usernamePasswordWithProtocol(kProtocol, QStringLiteral("Office"), QString()));
    ASSERT_EQ(QFAlerts::shown().size(), 1);
    // The next refusal followed a typed pair: nothing is deleted, the plain alert is shown.
    QFKeychain::setUsernameAndPassword(QStringLiteral("carol"), QStringLiteral("x"), kProtocol,
                                       QStringLiteral("Office"), QString());
    // With support off, the manager prompts instead of reading carol's pair, so the next refusal
    // no longer concerns a stored login.
    QFPreferences::userPreferences()->setBool(false, QStringLiteral("KeyChainSupport"));
    ask(QStringLiteral("auth_token_login"));
    m_manager->usernamePasswordAuthFailed(*m_connection);
    // The keychain itself can still be read with the preference off; the preference only stops the
    // manager from using it.
    EXPECT_TRUE(
        QFKeychain::usernamePasswordWithProtocol(kProtocol, QStringLiteral("Office"), QString()));
    ASSERT_EQ(QFAlerts::shown().size(), 2);
    EXPECT_NE(QFAlerts::shown().at(0).title, QFAlerts::shown().at(1).title);
}

// A locked keyring, registered on its own as app_core_tests.LockedKeyringLoginTest: the keyring
// cannot be unlocked again.
class LockedKeyringLoginTest : public ConnectionKeychainTest {
protected:
    void SetUp() override {
        // A skip inside the base SetUp returns from that function only, so the lines below still
        // run; TearDown undoes them.
        ConnectionKeychainTest::SetUp();
        QFApplicationBundle::setPath(QString::fromLatin1(PATHMOOR_APP_BUNDLE)); // the strings
        // Reloaded after the path changes, since the strings come from the bundle.
        QFLocalizedStrings::reload();
    }
    void TearDown() override {
        QFApplicationBundle::setPath({});
        QFLocalizedStrings::reload();
        ConnectionKeychainTest::TearDown();
    }
};

TEST_F(LockedKeyringLoginTest, ALockedKeyringIsToldBeforeThePromptOpens) {
    // Stored while the keyring is still open, so there is a pair that the lock then hides.
    QFKeychain::setUsernameAndPassword(QStringLiteral("alice"), QStringLiteral("s3cret"), kProtocol,
                                       QStringLiteral("Office"), QString());
    ASSERT_TRUE(lockDefaultKeyring());
    ask(QStringLiteral("auth_token_login"));
    EXPECT_TRUE(m_connection->sent().isEmpty());
    EXPECT_FALSE(m_connection->getLoginDetailsInKeychain());
    const auto shown = m_prompts->usernamePrompts();
    ASSERT_EQ(shown.size(), 1);
    // One alert had already been recorded when the prompt opened, which proves the order and not
    // just that both happened.
    EXPECT_EQ(shown.first().alertsBefore, 1) << "the prompt opened before the user was told";
    ASSERT_EQ(QFAlerts::shown().size(), 1);
    const QFAlertRequest told = QFAlerts::shown().first();
    EXPECT_EQ(told.title, QFLocalizedStrings::textNamingConnection(
                              QStringLiteral("KEYCHAINUNREADABLE"), QStringLiteral("Office")));
    EXPECT_EQ(told.text, QFLocalizedStrings::textNamingConnection(
                             QStringLiteral("KEYCHAINLOCKEDLOGINDESC"), QStringLiteral("Office")));
    // The comparisons above use the same lookup on both sides and would hold even if the strings
    // were not found; this checks the real wording.
    EXPECT_TRUE(told.text.contains(QStringLiteral("Office")) &&
                told.text.contains(QStringLiteral("locked")))
        << told.text.toStdString();
    // A proxy's login never comes from the connection's pair: nothing to tell.
    ask(QStringLiteral("http_proxy"));
    // The proxy adds a second prompt, but the alert count stays at one.
    EXPECT_EQ(QFAlerts::shown().size(), 1);
    EXPECT_EQ(m_prompts->usernamePrompts().size(), 2);
}

} // namespace
