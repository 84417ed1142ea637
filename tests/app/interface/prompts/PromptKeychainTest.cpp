// What the prompts remember in a real Secret Service (run by tests/app/with-secret-service).
#include "app/core/keychain/QFKeychain.h"
#include "app/core/keychain/QFSecretService.h"
#include "app/interface/prompts/IdentityWindowController.h"
#include "app/interface/prompts/PasswordWindowController.h"
#include "app/interface/prompts/UsernamePasswordWindowController.h"
#include "framework/net/QFIdentity.h"
#include "tests/app/interface/prompts/PromptTestSupport.h"
#include "tests/support/system/signing/TestPKI.h"

#include <QApplication>
#include <QCheckBox>
#include <QLineEdit>
#include <QPushButton>

namespace {

// Each test fills in a prompt and then reads the store back through QFKeychain, looking under the
// type, connection name and id the prompt should have filed it with. What the connection was sent
// is checked separately, through the recording delegate. SetUp empties the store, so no test sees
// what another left.
class QFKeychainPromptTest : public PromptTest {
protected:
    void SetUp() override {
        PromptTest::SetUp();
        // This check has to precede the removals below: GTEST_SKIP returns from SetUp, so a run
        // outside the wrapper never empties the Secret Service of the user's own session.
        if (qEnvironmentVariableIsEmpty("PATHMOOR_SECRET_SERVICE")) {
            GTEST_SKIP() << "needs the private Secret Service of tests/app/with-secret-service";
        }
        for (auto kind : {QFSecretService::Kind::generic, QFSecretService::Kind::internet,
                          QFSecretService::Kind::identity}) {
            ASSERT_TRUE(QFSecretService::remove(kind, {}).ok());
        }
    }
    // gtest builds a new fixture for each test, so the recorded calls start empty, but they add up
    // over all prompts within one test.
    std::shared_ptr<RecordingPromptDelegate> m_delegate =
        std::make_shared<RecordingPromptDelegate>();
};

TEST_F(QFKeychainPromptTest, RememberOnStoresUnderTheConnectionRememberOffDoesNot) {
    auto prompt = UsernamePasswordWindowController::createWindow();
    // The order matters: false goes first, because an item stored by the true pass would still be
    // found afterwards.
    for (const bool remember : {false, true}) {
        PromptWindow::setNextAnswer({true,
                                     {{QStringLiteral("usernameField"), QStringLiteral("alice")},
                                      {QStringLiteral("passwordField"), QStringLiteral("pw")}},
                                     remember});
        prompt->setDelegate(m_delegate, QStringLiteral("auth_token_login"));
        prompt->showWindow();
        const auto stored = QFKeychain::usernamePasswordWithProtocol(
            QStringLiteral("ostrellessl"), QStringLiteral("Office"), QStringLiteral("1"));
        EXPECT_EQ(stored.has_value(), remember);
        if (stored) {
            EXPECT_EQ(stored->password, QStringLiteral("pw"));
        }
    }
}

TEST_F(QFKeychainPromptTest, NothingIsStoredWithoutKeychainSupportPrefilledOrNot) {
    preferences()->setBool(false, QStringLiteral("KeyChainSupport"));
    auto prompt = UsernamePasswordWindowController::createWindow();
    prompt->setDelegate(m_delegate, QStringLiteral("auth_token_login"), QStringLiteral("alice"),
                        QStringLiteral("pre"));
    // No answer is scripted here, so the window stays open and the test works its controls itself.
    prompt->showWindow();
    // The box is ticked on purpose, which leaves the preference as the only thing that can prevent
    // storing.
    prompt->findChild<QCheckBox*>(QStringLiteral("rememberInKeychain"))->setChecked(true);
    prompt->findChild<QPushButton*>(QStringLiteral("okButton"))->click();
    EXPECT_FALSE(QFKeychain::usernamePasswordWithProtocol(
        QStringLiteral("ostrellessl"), QStringLiteral("Office"), QStringLiteral("1")));
    // Turning storage off must not hold back the login: the prefilled name and password still
    // reach the connection.
    EXPECT_EQ(m_delegate->calls,
              QStringList{QStringLiteral("sendUsername alice pre auth_token_login")});

    auto password = PasswordWindowController::createWindow();
    PromptWindow::setNextAnswer(
        {true, {{QStringLiteral("passwordField"), QStringLiteral("k")}}, true});
    password->setDelegate(m_delegate, QStringLiteral("Private Key"));
    password->showWindow();
    // A null string means no item was found; isEmpty would also accept a stored empty password.
    EXPECT_TRUE(QFKeychain::passwordWithType(QStringLiteral("Private Key"),
                                             QStringLiteral("ostrellessl"),
                                             QStringLiteral("Office"), QStringLiteral("1"))
                    .isNull());
}

TEST_F(QFKeychainPromptTest, PasswordPromptRemembersWhatWasTyped) {
    preferences()->setBool(true, QStringLiteral("KeyChainSupport"));
    auto password = PasswordWindowController::createWindow();
    // The quote in the password tells the two forms apart: the three characters a"b are stored as
    // typed, while the delegate receives four, with a backslash before the quote.
    PromptWindow::setNextAnswer(
        {true, {{QStringLiteral("passwordField"), QStringLiteral("a\"b")}}, true});
    password->setDelegate(m_delegate, QStringLiteral("Private Key"));
    password->showWindow();
    EXPECT_EQ(QFKeychain::passwordWithType(QStringLiteral("Private Key"),
                                           QStringLiteral("ostrellessl"), QStringLiteral("Office"),
                                           QStringLiteral("1")),
              QStringLiteral("a\"b"));
    EXPECT_EQ(m_delegate->calls, QStringList{QStringLiteral("sendPassword a\\\"b Private Key")});
}

TEST_F(QFKeychainPromptTest, ViewCertificateShowsTheStoredIdentityAndNothingOnceItIsGone) {
    TestPKI pki;
    const auto identity = QFIdentity::identityWithPEMString(pki.leaf.keyPEM() + pki.leaf.pem());
    ASSERT_TRUE(identity);
    const QByteArray reference = QFKeychain::addIdentity(*identity, QStringLiteral("server.test"));
    auto prompt = IdentityWindowController::createWindow();
    // The list is read while the identity exists, so the prompt still offers it after the deletion
    // below and has to cope with an entry that no longer resolves.
    const auto list = QFKeychain::identities();
    ASSERT_TRUE(list);
    prompt->setDelegate(m_delegate, *list);
    prompt->showWindow();
    // Counts the viewers that are children of the prompt. The first is never closed here, so a
    // second one opening would make the count 2.
    const auto sheets = [&] {
        return prompt->findChildren<QDialog*>(QStringLiteral("certificateViewer")).size();
    };
    prompt->viewCertButtonClicked();
    EXPECT_EQ(sheets(), 1);
    ASSERT_TRUE(QFKeychain::deleteIdentity(reference));
    prompt->viewCertButtonClicked();
    EXPECT_EQ(sheets(), 1) << "gone from the keychain: nothing happens";
}

} // namespace
